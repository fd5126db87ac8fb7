// Library writes off the main thread: one at a time in the order asked, the main thread
// answering meanwhile from the last committed document, and nothing of a newly opened library
// touched by a write that began on the old one.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "App/CardWorkflowsFixture.h"
#include "BrisekCore/Support/FileIO.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;
using namespace test;

/// A writer of "library.json" that records each document and, while closed, holds the writing
/// worker until it is opened.
class HeldWriter {
 public:
  LibraryStore::DocumentWriter writer() {
    return [state = state_](const fs::path& file, std::string_view bytes) {
      std::unique_lock lock(state->mutex);
      state->documents.emplace_back(bytes);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
      if (state->fail) throw std::system_error(std::make_error_code(std::errc::io_error));
      lock.unlock();
      files::writeAtomically(file, bytes);
    };
  }
  void open() {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }
  void failWrites() {
    std::lock_guard lock(state_->mutex);
    state_->fail = true;
  }
  /// The documents the writer was given so far, parsed.
  std::vector<json::Value> documents() const {
    std::lock_guard lock(state_->mutex);
    std::vector<json::Value> parsed;
    for (const std::string& text : state_->documents) parsed.push_back(json::parse(text));
    return parsed;
  }
  std::size_t started() const {
    std::lock_guard lock(state_->mutex);
    return state_->documents.size();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> documents;
    bool open = false;
    bool fail = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class LibraryWriteTest : public CardTest {
 protected:
  LibraryWriteTest() {
    writeFile("Lessons/01.txt", 100);
    lessons = makeCard("Lessons", "Уроки");
  }
  std::string rate(int rating) const {
    return R"({"command":"rateMedia","id":)" + quoted(lessons.id) +
           ",\"rating\":" + std::to_string(rating) + "}";
  }
  std::string note(const std::string& text) const {
    return R"({"command":"saveNote","id":)" + quoted(lessons.id) + R"(,"text":")" + text + "\"}";
  }
  /// Sends a request without waiting; its reply lands in the returned slot.
  std::shared_ptr<std::optional<PageReply>> send(const std::string& body) {
    auto reply = std::make_shared<std::optional<PageReply>>();
    bridge.receiveText(body, true, [reply](PageReply answer) { *reply = std::move(answer); });
    return reply;
  }
  /// A reply's value's JSON text, or its error text.
  static std::string outcome(const std::optional<PageReply>& reply) {
    if (!reply) return "no reply";
    return reply->error ? "error: " + *reply->error : reply->value ? reply->value->json : "";
  }
  /// The rating of `lessons` in a library document.
  static json::Value ratingIn(const json::Value& document) {
    for (const json::Value& card : document["media"]) {
      if (card["title"] == "Уроки") return card.contains("rating") ? card["rating"] : json::Value();
    }
    return json::Value("no card");
  }

  PageBridge bridge{controller->executor()};
  HeldWriter held;
  Media lessons;
};

TEST_F(LibraryWriteTest, WritesKeepTheirOrderWhileTheMainThreadAnswers) {
  store->setDocumentWriter(held.writer());
  auto first = send(rate(3));
  auto second = send(rate(7));
  auto third = send(note("заметка"));
  ASSERT_TRUE(runtime->runUntil([&] { return held.started() == 1; }));

  // The first write is held on its worker: the others wait for their turn, and the main thread
  // answers from the document committed last, with the write counted as library work.
  json::Value state = value(R"({"command":"state"})");
  ASSERT_EQ(state["media"].size(), 1u);
  EXPECT_FALSE(state["media"][0].contains("rating"));
  EXPECT_FALSE(card(lessons.id).rating);
  EXPECT_EQ(controller->libraryWritesInProgress, 1);
  EXPECT_EQ(controller->updateBlockers(),
            std::vector<std::string>{std::string(Controller::libraryWorkBlocker)});
  EXPECT_FALSE(*first || *second || *third);
  EXPECT_EQ(held.started(), 1u);

  held.open();
  ASSERT_TRUE(runtime->runUntil([&] { return first->has_value() && third->has_value(); }));
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(outcome(*first), "3");
  EXPECT_EQ(outcome(*second), "7");
  EXPECT_EQ(outcome(*third), "true");

  // Each write began from the one before it.
  std::vector<json::Value> documents = held.documents();
  ASSERT_EQ(documents.size(), 3u);
  EXPECT_EQ(ratingIn(documents[0]), 3);
  EXPECT_EQ(ratingIn(documents[1]), 7);
  EXPECT_EQ(ratingIn(documents[2]), 7);
  EXPECT_EQ(documents[2]["media"][0]["notes"].size(), 1u);
  Library reopened = LibraryStore::open(store->folder())->library();
  EXPECT_EQ(reopened.findMedia(lessons.id)->rating, 7);
  EXPECT_EQ(reopened.findMedia(lessons.id)->notes.size(), 1u);
  EXPECT_EQ(card(lessons.id).rating, 7);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
  EXPECT_TRUE(controller->updateBlockers().empty());
}

TEST_F(LibraryWriteTest, AFailedWriteCommitsNothingAndPassesTheTurnOn) {
  held.failWrites();
  store->setDocumentWriter(held.writer());
  std::string before = files::readBounded(store->folder() / "library.json", 1 << 20);
  auto failing = send(rate(3));
  ASSERT_TRUE(runtime->runUntil([&] { return held.started() == 1; }));
  auto queued = send(rate(8));
  held.open();
  ASSERT_TRUE(runtime->runUntil([&] { return failing->has_value() && queued->has_value(); }));
  EXPECT_TRUE((*failing)->error) << outcome(*failing);
  EXPECT_TRUE((*queued)->error) << "the queued write ran and failed as well: " << outcome(*queued);
  EXPECT_EQ(held.started(), 2u);
  EXPECT_FALSE(card(lessons.id).rating);
  EXPECT_EQ(files::readBounded(store->folder() / "library.json", 1 << 20), before);
  EXPECT_EQ(controller->libraryWritesInProgress, 0);

  // The turn is free again: a good write lands at once.
  store->setDocumentWriter(
      [](const fs::path& file, std::string_view bytes) { files::writeAtomically(file, bytes); });
  EXPECT_EQ(value(rate(5)), 5);
  EXPECT_EQ(card(lessons.id).rating, 5);
}

TEST_F(LibraryWriteTest, AnotherLibraryOpenedDuringAWriteIsLeftUntouched) {
  std::shared_ptr<LibraryStore> old = store;
  old->setDocumentWriter(held.writer());
  auto writing = send(note("старая"));
  ASSERT_TRUE(runtime->runUntil([&] { return held.started() == 1; }));
  auto queued = send(rate(4));
  ASSERT_TRUE(runtime->runUntil([&] { return controller->libraryTurns->waiting.size() == 1; }));

  std::shared_ptr<LibraryStore> other = openNewLibrary("Other");
  std::string otherBefore = files::readBounded(other->folder() / "library.json", 1 << 20);
  held.open();
  ASSERT_TRUE(runtime->runUntil([&] { return writing->has_value() && queued->has_value(); }));

  // The write ends on the library it began on; both commands answer as cancelled.
  EXPECT_EQ(outcome(*writing), "null");
  EXPECT_EQ(outcome(*queued), "null");
  EXPECT_EQ(held.started(), 1u) << "the queued write never ran";
  EXPECT_EQ(old->library().findMedia(lessons.id)->notes.size(), 1u);
  EXPECT_EQ(LibraryStore::open(old->folder())->library().findMedia(lessons.id)->notes.size(), 1u);
  EXPECT_TRUE(other->library().media.empty());
  EXPECT_EQ(files::readBounded(other->folder() / "library.json", 1 << 20), otherBefore);
  EXPECT_TRUE(page->scripts.empty()) << "no change told of the old library";
  EXPECT_EQ(controller->libraryWritesInProgress, 0);
}

}  // namespace
}  // namespace brisek
