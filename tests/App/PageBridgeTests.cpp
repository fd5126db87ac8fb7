/*
 * Drives PageBridge the way a page does, with request text going in and one reply coming out, and
 * then checks the JSON that encode writes for those replies. In the bridge tests a message is
 * either refused on the spot or queued for an executor coroutine that the test supplies; its
 * result or exception becomes the reply on the main thread. Nothing queued moves until the test
 * pumps the main context, so each test sends first, pumps next and compares last. The encoding
 * tests need no bridge and compare reply text byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/MainThreadFixture.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Records/ViewState.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {
namespace {

using test::MainThreadTest;

// Both a refused message and the default executor's missingItem() give this text, so the reply
// alone does not tell them apart; the tests also look at executed_.
const std::string missingItemText = "Элемент больше не доступен.";

// The JSON is kept as text, so comparing replies also compares key order and number format.
PageReply valueReply(std::string json) {
  return PageReply{PageValue{std::move(json)}, std::nullopt};
}
PageReply errorReply(std::string text) { return PageReply{std::nullopt, std::move(text)}; }

/// A bridge whose executor the test writes, with every reply collected by request name.
class PageBridgeTest : public MainThreadTest {
 protected:
  // The name is only the test's label for the reply and need not match the command. It is copied
  // into the callback, which may run long after send has returned. Each name may be used once per
  // test, since a second reply under it counts as a double answer.
  void send(const std::string& name, const std::string& body, bool mainFrame = true) {
    bridge_.receiveText(body, mainFrame, [this, name](PageReply reply) {
      EXPECT_TRUE(onMainThread());
      // Comparing the two flags for inequality rejects a reply with both parts as well as one with
      // neither.
      EXPECT_NE(reply.value.has_value(), reply.error.has_value()) << "exactly one of the two";
      EXPECT_EQ(replies_.count(name), 0u) << name << " answered twice";
      replies_[name] = std::move(reply);
      // The map sorts by name, so the order of arrival is kept separately.
      order_.push_back(name);
    });
  }
  // Counts all replies since the start of the test, not new ones: pumpFor(1) followed by
  // pumpFor(2) waits for one more.
  void pumpFor(std::size_t count) {
    pumpUntil([&] { return replies_.size() >= count; });
    MainContext::drain();  // a second answer would show here
  }

  std::vector<std::string> executed_;
  // Tests that need other behaviour assign a new function before they send. A coroutine lambda
  // reaches its captures through the stored function object, so executor_ must not be replaced
  // while a request is still running.
  std::function<Task<PageValue>(std::string, json::Value)> executor_ =
      [this](std::string command, json::Value) -> Task<PageValue> {
    executed_.push_back(command);
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception arises inside the task and not in the call that creates it.
    throw BrisekError::missingItem();
    co_return PageValue::null();
  };
  // Looks up executor_ at each call instead of copying it, which is what lets a test swap the
  // executor after the fixture has built the bridge.
  PageBridge bridge_{[this](std::string command, json::Value body) {
    return executor_(std::move(command), std::move(body));
  }};
  std::map<std::string, PageReply> replies_;
  std::vector<std::string> order_;
};

TEST_F(PageBridgeTest, RefusedMessagesAreAnsweredAtOnceWithoutTheDispatcher) {
  struct Case {
    const char* name;
    std::string body;
    bool mainFrame;
  };
  // A request line nested 60,000 deep overflowed the stack; one level past the limit is refused.
  const std::string tooDeep = R"({"command":"state","a":)" + std::string(json::maxDepth, '[') +
                              std::string(json::maxDepth, ']') + "}";
  const std::string farTooDeep =
      R"({"command":"state","a":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}";
  // Built as a std::string because a C string would end at the NUL and leave a valid request,
  // hiding the bytes that must cause the refusal.
  const std::string trailing = std::string(R"({"command":"state"})") + '\0' + "x";
  const Case cases[] = {
      {"nested past the limit", tooDeep, true},
      {"nested 60,000 deep", farTooDeep, true},
      {"bytes after the object", R"({"command":"state"} {})", true},
      {"embedded frame", R"({"command":"state"})", false},
      {"string body", R"("state")", true},
      {"array body", R"([1])", true},
      {"number body", "7", true},
      {"no command", R"({"id":"x"})", true},
      {"number command", R"({"command":5})", true},
      {"null command", R"({"command":null})", true},
      {"not JSON", "{command", true},
      {"a NUL and bytes after the object", trailing, true},
  };
  for (const Case& c : cases) {
    send(c.name, c.body, c.mainFrame);
    // Nothing has been pumped since send, so the reply must have come from within receiveText. The
    // assertion also keeps operator[] below from inserting an empty reply.
    ASSERT_EQ(replies_.count(c.name), 1u) << c.name << " was not answered before receive returned";
    EXPECT_EQ(replies_[c.name], errorReply(missingItemText)) << c.name;
  }
  // Gives a wrongly queued request its chance to run; without this turn the check that nothing was
  // executed would prove little.
  MainContext::drain();
  EXPECT_TRUE(executed_.empty());
}

TEST_F(PageBridgeTest, AcceptedMessagesReachTheDispatcherOnALaterTurn) {
  // The bridge checks only that the command is a string. An empty or unknown name is the
  // executor's business, so both of these are accepted.
  send("empty", R"({"command":""})");
  send("unknown", R"({"command":"State","id":1})");
  // Nested as deep as the limit allows, with the body's own object.
  send("deep", R"({"command":"deep","a":)" + std::string(json::maxDepth - 1, '[') +
                   std::string(json::maxDepth - 1, ']') + "}");
  // An accepted message must not run inside receiveText: neither the executor nor the callback has
  // been called before the first pump.
  EXPECT_TRUE(replies_.empty());
  EXPECT_TRUE(executed_.empty());
  pumpFor(3);
  EXPECT_EQ(executed_, (std::vector<std::string>{"", "State", "deep"}));
  EXPECT_EQ(replies_["empty"], errorReply(missingItemText));
  EXPECT_EQ(replies_["unknown"], errorReply(missingItemText));
  EXPECT_EQ(replies_["deep"], errorReply(missingItemText));
}

TEST_F(PageBridgeTest, RepliesCarryTheValueNullOrTheErrorText) {
  // Each command ends the task in a different way, so the replies show how the bridge turns a
  // value, a cancellation and several kinds of exception into an answer.
  executor_ = [](std::string command, json::Value body) -> Task<PageValue> {
    if (command == "value") co_return PageValue{json::dump(body["items"])};
    if (command == "cancelled") throw CancellationError();
    if (command == "metadata") throw MetadataError::emptyQuery();
    if (command == "ownWords") throw BrisekError::scanFailed("отменено");
    if (command == "posix") throw std::system_error(ENOENT, std::generic_category());
    // Encoding NaN throws while the task runs, so the page gets an error reply and not invalid
    // JSON.
    if (command == "nan") co_return encode(std::nan(""));
    co_return PageValue::boolean(true);
  };
  send("value", R"({"command":"value","items":[1,"два",null]})");
  send("cancelled", R"({"command":"cancelled"})");
  send("metadata", R"({"command":"metadata"})");
  send("ownWords", R"({"command":"ownWords"})");
  send("posix", R"({"command":"posix"})");
  send("nan", R"({"command":"nan"})");
  pumpFor(6);
  EXPECT_EQ(replies_["value"], valueReply(R"([1,"два",null])"));
  EXPECT_EQ(replies_["cancelled"], valueReply("null"));
  EXPECT_EQ(replies_["metadata"], errorReply(MetadataError::emptyQuery().errorDescription()));
  // Only the cancellation type gives null: an error that speaks of cancelling is still an error.
  EXPECT_EQ(replies_["ownWords"],
            errorReply(BrisekError::scanFailed("отменено").errorDescription()));
  EXPECT_EQ(replies_["posix"], errorReply(std::generic_category().message(ENOENT)));
  // Only the presence of an error is checked; its wording is left open.
  ASSERT_TRUE(replies_["nan"].error.has_value());
  EXPECT_FALSE(replies_["nan"].value.has_value());
}

TEST_F(PageBridgeTest, ARequestWaitingOnBackgroundWorkIsAnsweredAfterALaterOne) {
  // Atomic because the main thread sets it while the background work polls it.
  std::atomic<bool> release = false;
  executor_ = [&](std::string command, json::Value) -> Task<PageValue> {
    if (command == "slow") {
      // The coroutine is suspended here while the work runs elsewhere, which leaves the main
      // context free to serve the next request.
      int value = co_await catalogWork([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
      });
      co_return PageValue::integer(value);
    }
    co_return PageValue::integer(2);
  };
  send("slow", R"({"command":"slow"})");
  send("fast", R"({"command":"fast"})");
  // The slow work cannot finish while release is false, so the first reply has to be the fast one.
  // Setting the flag only afterwards makes the order certain and not a matter of timing.
  pumpFor(1);
  release = true;
  // Must come before the test returns, since the background work refers to the local flag.
  pumpFor(2);
  EXPECT_EQ(order_, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(replies_["slow"], valueReply("1"));
  EXPECT_EQ(replies_["fast"], valueReply("2"));
}

TEST_F(PageBridgeTest, LargeBodiesAreParsedOffTheMainThreadAndKeepTheirPlaceInLine) {
  std::vector<std::size_t> sizes;
  executor_ = [&](std::string command, json::Value body) -> Task<PageValue> {
    executed_.push_back(command);
    // Records how many items arrived, so the test can tell that a body parsed in the background
    // came through whole. Bodies without the key count as 0.
    sizes.push_back(body.contains("items") ? body["items"].size() : 0);
    co_return PageValue::boolean(true);
  };
  // A selection of 15,000 locations, as the file browser sends it (about a megabyte).
  std::string items;
  // Each location takes 76 bytes plus its digits and a comma, so 15,000 of them make about 1.2
  // million bytes.
  for (int i = 0; i < 15'000; ++i) {
    items += std::string(i == 0 ? "" : ",") +
             R"({"diskID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","path":"Фильмы/)" +
             std::to_string(i) + R"(.mkv"})";
  }
  const std::string large = R"({"command":"large","items":[)" + items + "]}";
  // Only the closing brace is missing, so the mistake shows up at the very end of the text, after
  // everything before it has been parsed.
  const std::string broken = large.substr(0, large.size() - 1);
  // Checks the shorter of the two large bodies, so both are known to reach the background
  // threshold. Otherwise the test could pass without touching that road.
  ASSERT_GE(broken.size(), PageBridge::backgroundParseBytes);

  send("large", large);
  send("small", R"({"command":"small"})");
  // The body is small and its command is a number, so it is refused at once even with a large body
  // ahead of it.
  send("refused", R"({"command":7})");
  send("broken", broken);
  send("after broken", R"({"command":"after broken"})");
  // A refusal reaches no executor, so it does not wait in line.
  EXPECT_EQ(order_, std::vector<std::string>{"refused"});
  // The main context keeps turning while the large bodies are parsed, and the small request
  // received after them has not overtaken them.
  std::optional<std::size_t> executedMeanwhile;
  // Posted after all five messages, this reads the number of executed requests on a later turn.
  // The optional tells "not run yet" from a count of 0.
  MainContext::post([&] { executedMeanwhile = executed_.size(); });
  pumpUntil([&] { return executedMeanwhile.has_value(); });
  EXPECT_EQ(*executedMeanwhile, 0u);

  pumpFor(5);
  // The broken body reaches no executor, yet it holds its place until its parsing has failed, and
  // the request behind it still runs.
  EXPECT_EQ(executed_, (std::vector<std::string>{"large", "small", "after broken"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{15'000, 0, 0}));
  EXPECT_EQ(replies_["broken"], errorReply(missingItemText));
  EXPECT_EQ(replies_["large"], valueReply("true"));
  EXPECT_EQ(replies_["after broken"], valueReply("true"));
}

TEST_F(PageBridgeTest, ASupersededSessionAnswersNull) {
  // A session task kept by the executor, as a search is kept by the controller: a newer request
  // cancels it, and the request that waited on it is answered with null.
  Task<int> session;
  // Set from the background work and read by the main thread, hence atomic.
  std::atomic<bool> started = false;
  executor_ = [&](std::string command, json::Value) -> Task<PageValue> {
    if (command == "search") {
      // The handle is stored outside the coroutine so that a later request can cancel the work
      // while this one is still waiting on it.
      session = spawn([&]() -> Task<int> {
        co_return co_await catalogWork([&](std::stop_token stop) {
          started = true;
          while (true) {
            // The only way out of the loop: the work runs until its stop token is triggered, so
            // the search can end only by cancellation.
            checkCancellation(stop);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          // Never reached, but it gives the lambda its int result, which the surrounding Task<int>
          // returns.
          return 0;
        });
      });
      // The cancellation surfaces at this co_await and passes out of the executor, and the bridge
      // answers it with null.
      co_return PageValue::integer(co_await session);
    }
    session.cancel();
    co_return PageValue::boolean(true);
  };
  send("search", R"({"command":"search"})");
  // Waits until the work is really running, so that the cancel request stops a loop in progress
  // and not work that has yet to begin.
  pumpUntil([&] { return started.load(); });
  send("cancel", R"({"command":"cancel"})");
  pumpFor(2);
  EXPECT_EQ(replies_["search"], valueReply("null"));
  EXPECT_EQ(replies_["cancel"], valueReply("true"));
}

TEST_F(PageBridgeTest, RequestsOutliveTheBridge) {
  // Uses a bridge of its own, because the fixture's bridge lives until the test ends and could not
  // be destroyed midway.
  auto bridge = std::make_unique<PageBridge>([](std::string, json::Value) -> Task<PageValue> {
    co_await nextTurn();
    co_return PageValue::string("done");
  });
  std::optional<PageReply> reply;
  bridge->receiveText(R"({"command":"x"})", true, [&](PageReply r) { reply = std::move(r); });
  // The request is accepted but no turn has passed yet, so the bridge goes away before the
  // executor starts. The reply must still arrive, even after the further turn the executor waits
  // for.
  bridge.reset();
  pumpUntil([&] { return reply.has_value(); });
  EXPECT_EQ(*reply, valueReply(R"("done")"));
}

// ---- Reply encoding ---------------------------------------------------------------------------

struct Inner {
  // When absent, the key is left out of the record altogether and not written as null.
  std::optional<std::string> note;
  double ratio = 0;
  // The order of the names here is the order of the keys in the text the tests expect.
  BRISEK_JSON_FIELDS(Inner, note, ratio)
};

struct Sample {
  Uuid id;
  // Written for the page as milliseconds since 1970: 1.5 seconds becomes 1500.
  Date date;
  std::optional<int> rating;
  std::int64_t bytes = 0;
  std::vector<Inner> inner;
  BRISEK_JSON_FIELDS(Sample, id, date, rating, bytes, inner)
};

TEST(PageEncodingTest, RecordsTakeThePageForm) {
  Sample sample;
  sample.id = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  sample.date = Date::fromUnixSeconds(1.5);
  // This value is too large for a double to hold exactly, so the expected digits show that 64-bit
  // integers are not written by way of one.
  sample.bytes = std::numeric_limits<std::int64_t>::max();
  sample.inner = {Inner{std::nullopt, 0.25}, Inner{"n", 2}};
  EXPECT_EQ(encode(sample).json,
            R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":1500,)"
            R"("bytes":9223372036854775807,"inner":[{"ratio":0.25},{"note":"n","ratio":2}]})");
  sample.rating = 7;
  // Fractions of a millisecond are kept (a fraction that survives the 2001 offset exactly).
  sample.date = Date::fromUnixSeconds(1.0009765625);
  // The first 83 bytes end right after the "bytes" key; the part after it was checked above. The
  // date is 1 + 1/1024 seconds, which gives 1000.9765625 milliseconds. The rating, left out
  // before, now stands in its declared place.
  EXPECT_EQ(
      encode(sample).json.substr(0, 83),
      R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","date":1000.9765625,"rating":7,"bytes")");
}

TEST(PageEncodingTest, TopLevelValues) {
  // At the top level an absent value is written as null, since there is no key to leave out as
  // there is inside a record.
  EXPECT_EQ(encode(std::optional<int>()).json, "null");
  EXPECT_EQ(encode(std::optional<int>(7)).json, "7");
  EXPECT_EQ(encode(std::optional<Inner>()).json, "null");
  EXPECT_EQ(encode(std::vector<Uuid>{*Uuid::parse("ffffffff-ffff-4fff-bfff-ffffffffffff")}).json,
            R"(["FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"])");
  // The largest unsigned value lies beyond the signed range and must not turn negative.
  EXPECT_EQ(encode(std::uint64_t{18446744073709551615u}).json, "18446744073709551615");
  EXPECT_EQ(PageValue::string("a\"b\n").json, R"("a\"b\n")");
}

TEST(PageEncodingTest, AnswersWrittenOverTheStorageOfAnEarlierOneHoldOnlyTheirOwnText) {
  // A large answer leaves its storage behind when it goes; the next large answers are written
  // over it, shorter or longer than its old text, and must not show a byte of it.
  auto lines = [](std::size_t count, char letter) {
    // Encoded, n lines take 103n + 1 bytes: 100 letters, two quotes and a comma each, with
    // brackets around them. So 20,000 lines make 2,060,001 bytes.
    return std::vector<std::string>(count, std::string(100, letter));
  };
  { PageValue first = encode(lines(20'000, 'a')); }
  struct Case {
    std::size_t count;
    char letter;
  };
  // The sizes go below, above and back to that of the first answer, then down to one line of 104
  // bytes. Each answer has its own letter, so a leftover byte would show as a foreign one.
  for (const Case& c : {Case{5'000, 'b'}, Case{40'000, 'c'}, Case{20'000, 'd'}, Case{1, 'e'}}) {
    std::vector<std::string> value = lines(c.count, c.letter);
    EXPECT_EQ(encode(value, 2'000'000).json, json::encodeText(value)) << c.letter;
  }
  // With the kept storage given up, the next answer has to be written correctly without it.
  PageValue::releaseKeptStorage();
  EXPECT_EQ(encode(lines(3, 'f'), 2'000'000).json, json::encodeText(lines(3, 'f')));
}

TEST(PageEncodingTest, ANonFiniteNumberAnywhereFails) {
  EXPECT_THROW(encode(std::numeric_limits<double>::infinity()), json::EncodingError);
  Sample sample;
  // The bad number sits in a record inside a list inside a record, so the failure has to travel
  // out through every level.
  sample.inner = {Inner{std::nullopt, std::nan("")}};
  EXPECT_THROW(encode(sample), json::EncodingError);
  // Removes the first bad number, so that the infinite date alone must cause the next failure.
  sample.inner.clear();
  sample.date = Date{std::numeric_limits<double>::infinity()};
  EXPECT_THROW(encode(sample), json::EncodingError);
}

// The "state" reply of a library with cards, byte for byte: every road of the writer (keys,
// escapes before, inside and after long runs of plain text, Cyrillic, UUIDs, integers, dates
// with fractions of a millisecond, other doubles, absent and present optional fields) as the
// page has always received it.
TEST(PageEncodingTest, AViewStateWithCardsKeepsItsText) {
  // The quotes, backslash, tab, line feed and control character fall between long plain runs, so
  // the writer has to stop and resume copying in the middle of the text.
  const std::string description =
      "Первая строка описания, довольно длинная: в ней больше шестнадцати байтов подряд.\n"
      "Вторая строка с \"кавычками\", обратной чертой \\ и табуляцией\tпосередине; "
      "управляющий символ \x01 и ещё немного текста после него, чтобы хватило на полный блок.";
  // The literal needs its own delimiter because one path ends in a parenthesis followed by a
  // quote, which would close a plain raw string. The description is spliced in through json::dump,
  // so its special characters are escaped before the text is parsed again.
  const std::string cards = R"json([
    {"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","diskID":"11111111-2222-4333-8444-555555555555",
     "path":"Фильмы/Коллекция 1/Фильм \"1\"","title":"Фильм номер 1","author":"Режиссёр",
     "sourceKind":"folder","topic":{"rubric":"Кино","category":"Драма"},
     "description":)json" + json::dump(json::Value(description)) + R"json(,
     "descriptionFormat":[{"kind":"paragraph","depth":0,"ordinal":0,
       "runs":[{"text":"Первая","style":1},{"text":" строка","style":0}]}],
     "createdAt":787000000.123456,"rating":7,
     "stats":{"bytes":48318382080,"seconds":7260.25,"files":412,"folders":3,"mediaFiles":0,
              "unknownDurations":0,"skipped":0},
     "notes":[{"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","date":787000100.5,"text":"заметка\r\n"}],
     "poster":"poster_1.jpg","usesLitresCover":false,
     "external":{"provider":"poiskKino","identifier":"300001","link":"https://example.org/film/1",
       "content":{"title":"Фильм","author":"Режиссёр","year":"2019","description":"Обзор",
                  "genres":["драма","триллер"],"rating":7.8,"votes":123456,"scale":10},
       "expiresAt":789592000.987654,"artwork":"provider_1.jpg","artworkExpiresAt":789592000},
     "watchedPaths":["Фильмы/Коллекция 1/Фильм \"1\"/Серия 01.mkv"],
     "additionalSources":[{"id":"12345678-9ABC-4DEF-8123-456789ABCDEF",
       "diskID":"11111111-2222-4333-8444-555555555555","path":"Копии/Фильм 1 (1)","kind":"folder",
       "snapshotID":"12345678-9ABC-4DEF-8123-456789ABCDEF","linkedAt":786999999.000001,
       "stats":{"bytes":0,"seconds":0,"files":1,"folders":0,"mediaFiles":1,"unknownDurations":1,
                "skipped":2}}],
     "watchedLessons":[{"relativePath":"Серия 01.mkv","bytes":1000000}]},
    {"id":"FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF","diskID":"00000000-0000-4000-8000-000000000000",
     "path":"","title":"Книга","author":"","topic":{"rubric":"","category":""},"description":"",
     "stats":{"bytes":-1,"seconds":0.1,"files":0,"folders":0,"mediaFiles":0,"unknownDurations":0,
              "skipped":0},
     "notes":[],"book":{"isbn":"978-5-17-000000-0","year":"1999"},"sourceMissing":true}
  ])json";
  // Stored dates count seconds from 2001, while the page gets milliseconds from 1970. For
  // createdAt, 787000000.123456 plus 978307200 is 1765307200.123456 seconds, written as
  // 1765307200123.456.
  std::vector<Media> media = json::decodeText<std::vector<Media>>(cards);
  std::vector<Topic> topics = {Topic{"Кино", "Драма"}, Topic{"Книги", "Проза \\ стихи"}};
  Disk disk;
  disk.id = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  disk.volumeID = "disk-0";
  disk.name = "Диск «0»";
  disk.capacity = 4'000'000'000'000;

  ViewState view;
  view.generation = *Uuid::parse("01234567-89AB-4CDE-8F01-23456789ABCD");
  view.theme = AppTheme::dark;
  view.library = "Моя библиотека";
  view.media = media;
  view.topics = topics;
  DiskStatus status;
  status.disk = disk;
  status.online = true;
  // The three counts are added, modified and removed, in that order; the zero is written too.
  status.changes = SnapshotChanges(SnapshotChanges::Mode::incremental, 3, 0, 12);
  status.error = "Ошибка: \"нет доступа\"";
  view.disks = {status};
  Choice choice;
  choice.identity = "disk-0";
  choice.name = "Диск 0";
  choice.root = "/media/user/Диск 0";
  choice.registered = disk.id;
  view.choices = {choice};

  EXPECT_EQ(encode(view).json,
      R"json({"generation":"01234567-89AB-4CDE-8F01-23456789ABCD","theme":"dark",)json"
      R"json("library":"Моя библиотека",)json"
      R"json("media":[{"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)json"
      R"json("diskID":"11111111-2222-4333-8444-555555555555",)json"
      R"json("path":"Фильмы/Коллекция 1/Фильм \"1\"","title":"Фильм номер 1",)json"
      R"json("author":"Режиссёр","sourceKind":"folder","topic":{"rubric":"Кино",)json"
      R"json("category":"Драма"},)json"
      R"json("description":"Первая строка описания, довольно длинная: в ней больше шестнадцати байтов подряд.\nВторая строка с \"кавычками\", обратной чертой \\ и табуляцией\tпосередине; управляющий символ \u0001 и ещё немного текста после него, чтобы хватило на полный блок.",)json"
      R"json("descriptionFormat":[{"kind":"paragraph","depth":0,"ordinal":0,)json"
      R"json("runs":[{"text":"Первая","style":1},{"text":" строка","style":0}]}],)json"
      R"json("createdAt":1765307200123.456,"rating":7,"stats":{"bytes":48318382080,)json"
      R"json("seconds":7260.25,"files":412,"folders":3,"mediaFiles":0,"unknownDurations":0,)json"
      R"json("skipped":0},"notes":[{"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",)json"
      R"json("date":1765307300500,"text":"заметка\r\n"}],"poster":"poster_1.jpg",)json"
      R"json("usesLitresCover":false,"external":{"provider":"poiskKino",)json"
      R"json("identifier":"300001","link":"https://example.org/film/1",)json"
      R"json("content":{"title":"Фильм","author":"Режиссёр","year":"2019",)json"
      R"json("description":"Обзор","genres":["драма","триллер"],"rating":7.8,"votes":123456,)json"
      R"json("scale":10},"expiresAt":1767899200987.654,"artwork":"provider_1.jpg",)json"
      R"json("artworkExpiresAt":1767899200000},)json"
      R"json("watchedPaths":["Фильмы/Коллекция 1/Фильм \"1\"/Серия 01.mkv"],)json"
      R"json("additionalSources":[{"id":"12345678-9ABC-4DEF-8123-456789ABCDEF",)json"
      R"json("diskID":"11111111-2222-4333-8444-555555555555","path":"Копии/Фильм 1 (1)",)json"
      R"json("kind":"folder","snapshotID":"12345678-9ABC-4DEF-8123-456789ABCDEF",)json"
      R"json("linkedAt":1765307199000.001,"stats":{"bytes":0,"seconds":0,"files":1,)json"
      R"json("folders":0,"mediaFiles":1,"unknownDurations":1,"skipped":2}}],)json"
      R"json("watchedLessons":[{"relativePath":"Серия 01.mkv",)json"
      R"json("bytes":1000000}]},{"id":"FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF",)json"
      R"json("diskID":"00000000-0000-4000-8000-000000000000","path":"","title":"Книга",)json"
      R"json("author":"","topic":{"rubric":"","category":""},"description":"",)json"
      R"json("stats":{"bytes":-1,"seconds":0.1,"files":0,"folders":0,"mediaFiles":0,)json"
      R"json("unknownDurations":0,"skipped":0},"notes":[],"book":{"isbn":"978-5-17-000000-0",)json"
      R"json("year":"1999"},"sourceMissing":true}],"topics":[{"rubric":"Кино",)json"
      R"json("category":"Драма"},{"rubric":"Книги","category":"Проза \\ стихи"}],)json"
      R"json("disks":[{"disk":{"id":"11111111-2222-4333-8444-555555555555",)json"
      R"json("volumeID":"disk-0","name":"Диск «0»","internalDisk":false,)json"
      R"json("capacity":4000000000000},"online":true,"scanning":false,"checking":false,)json"
      R"json("changes":{"mode":"incremental","added":3,"modified":0,"removed":12},)json"
      R"json("error":"Ошибка: \"нет доступа\""}],"choices":[{"identity":"disk-0",)json"
      R"json("name":"Диск 0","internalDisk":false,"root":"/media/user/Диск 0",)json"
      R"json("registered":"11111111-2222-4333-8444-555555555555","ambiguous":false}]})json");
}

}  // namespace
}  // namespace brisek
