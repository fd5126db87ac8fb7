#include "HeadlessPage.h"

#include <cstdio>
#include <string>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/JsonWriter.h"

namespace brisek::tool {

namespace {

void writeLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void HeadlessPage::reply(std::size_t line, const PageReply& reply) {
  std::string out = "{\"line\":" + std::to_string(line);
  if (reply.value) {
    out += ",\"value\":" + reply.value->json;
  } else {
    out += ",\"error\":";
    json::Writer::appendEscaped(out, reply.error.value_or(""));
  }
  out += "}";
  writeLine(out);
}

void HeadlessPage::evaluate(std::string_view script) {
  std::string out = "{\"hook\":";
  json::Writer::appendEscaped(out, script);
  out += "}";
  writeLine(out);
}

PageBridge::Executor headlessExecutor(HeadlessPage&) {
  return [](std::string, json::Value) -> Task<PageValue> {
    throw BrisekError::missingItem();
    co_return PageValue::null();
  };
}

}  // namespace brisek::tool
