// Page requests as the web view hands them over: the body straight into the bridge and the
// command dispatcher, with a library open and a volume mounted. Every request is answered
// exactly once, with a value that is JSON or an error text, and the controller settles after it.

#include <optional>

#include "BrisekCore/Support/Json.h"
#include "ControllerHost.h"

using namespace brisek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ControllerHost& host = fuzz::ControllerHost::shared();
  PageBridge bridge(host.controller->executor());
  std::optional<PageReply> reply;
  int replies = 0;
  bridge.receiveText(fuzz::bytes(data, size), true, [&](PageReply answer) {
    ++replies;
    reply = std::move(answer);
  });
  fuzz::require(host.runtime->runUntil([&] { return reply.has_value(); }, std::chrono::seconds(20)),
                "every request is answered");
  host.settle();
  fuzz::require(replies == 1, "a request is answered once");
  fuzz::require(reply->value.has_value() != reply->error.has_value(),
                "a reply holds a value or an error");
  if (reply->value) {
    try {
      json::parse(reply->value->json);
    } catch (const json::DecodingError&) {
      fuzz::require(false, "a reply value is JSON");
    }
  }
  return 0;
}
