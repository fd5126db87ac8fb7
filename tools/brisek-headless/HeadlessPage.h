#pragma once

// What brisek-headless shows in place of a web page: every reply and every page hook as one JSON
// line on standard output.
//
//   {"line":N,"value":V}      the request on input line N succeeded with the value V
//   {"line":N,"error":"..."}  it failed, or was refused, with that text
//   {"hook":"..."}            the script of a page hook that the program evaluated
//
// Main thread only; each line is flushed as it is written.

#include <cstddef>
#include <string_view>

#include "BrisekApp/Controller/PageBridge.h"

namespace brisek::tool {

class HeadlessPage {
 public:
  void reply(std::size_t line, const PageReply& reply);
  void evaluate(std::string_view script);
};

/// The command dispatcher of the headless program. Until the controller exists, every command is
/// unknown and fails with `BrisekError::missingItem()`.
PageBridge::Executor headlessExecutor(HeadlessPage& page);

}  // namespace brisek::tool
