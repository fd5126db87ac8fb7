#include "BrisekApp/Controller/PageBridge.h"

#include <deque>
#include <mutex>
#include <system_error>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

namespace {

// The command of an acceptable message, or nothing for one the bridge refuses.
std::optional<std::string> commandOf(const json::Value& body, bool isMainFrame) {
  if (!isMainFrame || !body.is_object()) return std::nullopt;
  auto command = body.find("command");
  if (command == body.end() || !command->is_string()) return std::nullopt;
  return command->get<std::string>();
}

}  // namespace

/// The requests that wait for an earlier body's parse, in the order they were received. Shared
/// by the bridge and its running parses; main thread only.
struct PageBridge::Queue {
  struct Waiting {
    /// False while the body is still being parsed.
    bool ready = false;
    /// The parsed body; nothing when its text did not parse.
    std::optional<json::Value> body;
    bool isMainFrame = true;
    ReplyHandler reply;
  };

  explicit Queue(Executor execute) : execute(std::move(execute)) {}

  /// Starts the request's task, or refuses a body that is not a request.
  void take(json::Value body, bool isMainFrame, ReplyHandler reply) const {
    std::optional<std::string> command = commandOf(body, isMainFrame);
    if (!command) return reply(refusal());
    spawn([execute = execute, command = std::move(*command), body = std::move(body),
           reply = std::move(reply)]() mutable -> Task<void> {
      PageReply answer;
      try {
        // The body moves on to the executor: a large request is never copied.
        Task<PageValue> running = execute(std::move(command), std::move(body));
        answer.value = co_await running;
      } catch (const CancellationError&) {
        answer.value = PageValue::null();
      } catch (...) {
        answer.error = errorText(std::current_exception());
      }
      reply(std::move(answer));
    });
  }

  /// Takes the requests at the front whose bodies are ready.
  void flush() {
    while (!waiting.empty() && waiting.front()->ready) {
      std::shared_ptr<Waiting> next = std::move(waiting.front());
      waiting.pop_front();
      if (!next->body) {
        next->reply(refusal());
      } else {
        take(std::move(*next->body), next->isMainFrame, std::move(next->reply));
      }
    }
  }

  Executor execute;
  std::deque<std::shared_ptr<Waiting>> waiting;
};

PageBridge::PageBridge(Executor execute) : queue_(std::make_shared<Queue>(std::move(execute))) {}

namespace {

/// The one kept storage of a large reply text. Never destroyed: values may outlive static
/// objects at exit.
struct KeptStorage {
  std::mutex mutex;
  std::string text;
};

KeptStorage& keptStorage() {
  static auto* kept = new KeptStorage;
  return *kept;
}

}  // namespace

void PageValue::keepStorage(std::string&& text) noexcept {
  KeptStorage& kept = keptStorage();
  std::lock_guard lock(kept.mutex);
  // The larger of the two stays; the other is freed when `text` goes, after the lock.
  if (text.capacity() > kept.text.capacity()) kept.text.swap(text);
}

std::string PageValue::storageFor(std::size_t bytes) {
  std::string text;
  {
    KeptStorage& kept = keptStorage();
    std::lock_guard lock(kept.mutex);
    if (kept.text.capacity() >= bytes) text.swap(kept.text);
  }
  if (text.capacity() < bytes) {
    // An eighth more, so that the storage also holds the next answers while they grow a
    // little. New storage is filled a little at a time as the writer reaches it, while it is in
    // the cache, rather than all at once here.
    text.reserve(bytes + bytes / 8);
    return text;
  }
  // Only what lies beyond the old text is filled; the writer makes more room in the storage
  // as it needs it.
  text.resize(bytes);
  return text;
}

void PageValue::releaseKeptStorage() {
  std::string text;
  KeptStorage& kept = keptStorage();
  std::lock_guard lock(kept.mutex);
  text.swap(kept.text);
}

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
  // A refusal never reaches the executor, so it need not wait for the requests before it.
  if (!commandOf(body, isMainFrame)) return reply(refusal());
  if (queue_->waiting.empty()) return queue_->take(std::move(body), isMainFrame, std::move(reply));
  auto waiting = std::make_shared<Queue::Waiting>();
  waiting->ready = true;
  waiting->body = std::move(body);
  waiting->isMainFrame = isMainFrame;
  waiting->reply = std::move(reply);
  queue_->waiting.push_back(std::move(waiting));
}

void PageBridge::receiveText(std::string_view body, bool isMainFrame, ReplyHandler reply) const {
  MainContext::assertMainThread("PageBridge::receiveText");
  if (isMainFrame && body.size() >= backgroundParseBytes) {
    auto waiting = std::make_shared<Queue::Waiting>();
    waiting->reply = std::move(reply);
    queue_->waiting.push_back(waiting);
    spawn([queue = queue_, waiting, text = std::string(body)]() mutable -> Task<void> {
      // The text and the parser's scratch are let go on the worker; only the value comes back.
      auto parse = [text = std::move(text)] { return json::parse(text); };
      try {
        waiting->body = co_await runInBackground(WorkPriority::userInitiated, std::move(parse));
      } catch (...) {
        waiting->body.reset();  // text that does not parse is refused
      }
      waiting->ready = true;
      queue->flush();
    });
    return;
  }
  json::Value parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::DecodingError&) {
    return reply(refusal());
  }
  receive(std::move(parsed), isMainFrame, std::move(reply));
}

}  // namespace brisek
