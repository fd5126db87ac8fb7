#pragma once

// The page bridge: where a page request enters and its one reply leaves, independent of any web
// view. The shell hands each script message to `PageBridge::receive`; `brisek-headless` hands it
// each line of its input.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekApp/Controller/Task.h"
#include "BrisekCore/Support/Json.h"

namespace brisek {

/// A reply value: one JSON value as compact text, which the web view takes as it is.
///
/// The storage of a large text (`keptStorageBytes` or more) is kept when the value goes, for the
/// next large answer to be written over (see `encode`): a "state" answer of tens of megabytes is
/// then written into memory that is already there, neither filled first nor faulted in page by
/// page. One such storage is kept at a time, the largest; `releaseKeptStorage` lets it go.
/// Values may be made and destroyed on any thread.
struct PageValue {
  std::string json;

  PageValue() = default;
  PageValue(std::string text) : json(std::move(text)) {}
  PageValue(const PageValue&) = default;
  PageValue(PageValue&&) noexcept = default;
  PageValue& operator=(const PageValue&) = default;
  PageValue& operator=(PageValue&&) noexcept = default;
  ~PageValue() {
    if (json.capacity() >= keptStorageBytes) keepStorage(std::move(json));
  }

  static PageValue null() { return {"null"}; }
  static PageValue boolean(bool value) { return {value ? "true" : "false"}; }
  static PageValue string(std::string_view text);
  static PageValue integer(std::int64_t value) { return {std::to_string(value)}; }

  /// The smallest storage that is kept for reuse.
  static constexpr std::size_t keptStorageBytes = std::size_t{1} << 20;
  /// A string with room for at least `bytes` bytes: the kept storage when it is large enough,
  /// taken away and with `bytes` as its size (only the part beyond its old text is filled; the
  /// old text stays, to be written over), else an empty string with an eighth more capacity.
  static std::string storageFor(std::size_t bytes);
  /// Frees the kept storage, if any.
  static void releaseKeptStorage();

  friend bool operator==(const PageValue&, const PageValue&) = default;

 private:
  static void keepStorage(std::string&& text) noexcept;
};

/// Converts any value with a JSON coder into its page form: keys in declaration order, absent
/// optional fields left out, dates as milliseconds since 1970 (floating point), UUIDs in upper
/// case, a top-level absent optional as null. Throws `json::EncodingError` for a number that is
/// not finite anywhere in the value. `expectedBytes` makes room for a large answer at once, from
/// the storage of an earlier one where possible (`PageValue::storageFor`). Any thread.
template <class T>
PageValue encode(const T& value, std::size_t expectedBytes = 0) {
  PageValue page;
  if (expectedBytes >= PageValue::keptStorageBytes) {
    page.json = PageValue::storageFor(expectedBytes);
  } else {
    page.json.reserve(expectedBytes);
  }
  {
    // Written from the start, over whatever the storage holds.
    json::Writer writer(page.json, 0);
    json::write(writer, value, json::Options{json::DateEncoding::millisecondsSince1970});
  }
  return page;
}

/// The one reply of a request: exactly one of the two is set.
struct PageReply {
  std::optional<PageValue> value;
  std::optional<std::string> error;

  friend bool operator==(const PageReply&, const PageReply&) = default;
};

/// Takes a page message and answers it exactly once.
///
/// A message from another frame than the main frame, a body that is not a JSON object, or one
/// without a string "command" is refused: answered with the user text of
/// `BrisekError::missingItem()`, and the executor is not called. A refusal is answered before
/// `receive` returns, except for a body text of `backgroundParseBytes` or more, which is parsed
/// on a worker (parsing ten megabytes takes the better part of a second) and refused when its
/// parse ends. Any other message becomes a task of its own (started on a later turn of the main
/// context, never cancelled from outside) that awaits the executor and then replies with its
/// value; with null when it threw `CancellationError`; or with `errorText` of any other error.
///
/// Requests reach the executor in the order they were received: a request received while an
/// earlier body is still being parsed waits behind it. Requests interleave where the executor
/// waits, so replies can come back in another order than their requests.
///
/// Main thread only. Every request task holds its own copy of the executor, and requests waiting
/// behind a parse share the queue with that parse, so the bridge may go away while requests are
/// in flight.
class PageBridge {
 public:
  using ReplyHandler = std::function<void(PageReply)>;
  /// The command dispatcher: the command string and the whole body (which still holds "command").
  using Executor = std::function<Task<PageValue>(std::string command, json::Value body)>;

  /// Body texts of this many bytes or more are parsed on a worker.
  static constexpr std::size_t backgroundParseBytes = 128 * 1024;

  explicit PageBridge(Executor execute);

  void receive(json::Value body, bool isMainFrame, ReplyHandler reply) const;
  /// The same for a body given as JSON text; text that does not parse is refused.
  void receiveText(std::string_view body, bool isMainFrame, ReplyHandler reply) const;

  /// The text a failed request shows: the user text of `BrisekError` and `MetadataError`, the
  /// system's message of an errno, the message of any other exception.
  static std::string errorText(const std::exception_ptr& error);
  /// The reply of a refused message.
  static PageReply refusal();

 private:
  struct Queue;

  std::shared_ptr<Queue> queue_;
};

}  // namespace brisek
