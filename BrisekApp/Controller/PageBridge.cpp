#include "BrisekApp/Controller/PageBridge.h"

#include <system_error>

#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

PageValue PageValue::string(std::string_view text) {
  PageValue value;
  json::Writer::appendEscaped(value.json, text);
  return value;
}

std::string PageBridge::errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const BrisekError& failure) {
    return failure.errorDescription();
  } catch (const MetadataError& failure) {
    return failure.errorDescription();
  } catch (const std::system_error& failure) {
    return failure.code().message();
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown error";
  }
}

PageReply PageBridge::refusal() {
  return PageReply{std::nullopt, BrisekError::missingItem().errorDescription()};
}

void PageBridge::receive(json::Value body, bool isMainFrame, ReplyHandler reply) const {
  MainContext::assertMainThread("PageBridge::receive");
  if (!isMainFrame || !body.is_object()) return reply(refusal());
  auto command = body.find("command");
  if (command == body.end() || !command->is_string()) return reply(refusal());

  spawn([execute = execute_, command = command->get<std::string>(), body = std::move(body),
         reply = std::move(reply)]() -> Task<void> {
    PageReply answer;
    try {
      answer.value = co_await execute(command, body);
    } catch (const CancellationError&) {
      answer.value = PageValue::null();
    } catch (...) {
      answer.error = errorText(std::current_exception());
    }
    reply(std::move(answer));
  });
}

void PageBridge::receiveText(std::string_view body, bool isMainFrame, ReplyHandler reply) const {
  json::Value parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::DecodingError&) {
    MainContext::assertMainThread("PageBridge::receiveText");
    return reply(refusal());
  }
  receive(std::move(parsed), isMainFrame, std::move(reply));
}

}  // namespace brisek
