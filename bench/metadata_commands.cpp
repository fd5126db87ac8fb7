// The controller's metadata commands against a local HTTPS server that answers like the
// catalogues (recorded-shaped replies after a network-like delay):
//
//   selectOntoCard   "metadataSelect" of a film hit onto a card of a library of 10,000 cards
//                    shaped like a user's; the iteration time is the main thread's CPU time for
//                    the whole request, with the wall time and the longest main-context stall
//                    beside it;
//   tenSearches      ten "metadataSearch" requests at once (five Open Library, five film); the
//                    iteration time is the wall time until all ten answered, with the longest
//                    stall of a 1 ms main-context heartbeat while they ran.
//
//   bench_metadata_commands --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/MemoryKeys.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Support/FileIO.h"
#include "CardGenerator.h"
#include "Metadata/HttpsTestServer.h"
#include "QuietServices.h"

namespace {

using namespace brisek;
using test::HttpsTestServer;
using Response = HttpsTestServer::Response;

/// The delay of every catalogue reply, as over a real connection.
constexpr std::chrono::milliseconds latency{40};

std::string fixture(const std::string& name) {
  return files::readBounded(std::string(BRISEK_BENCH_FIXTURES) + "/online/" + name, 4'000'000);
}

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Fixture {
  explicit Fixture(int count) {
    Runtime::standard().adoptCurrentThread();
    server.setHandler([search = fixture("film-search.json"), details = fixture("film-details.json"),
                       books = fixture("openlibrary-search.json")](const auto& request) {
      std::this_thread::sleep_for(latency);
      if (request.path() == "/v1.5/movie/search") return Response::json(search);
      if (request.path().starts_with("/v1.5/movie/")) return Response::json(details);
      if (request.path() == "/search.json") return Response::json(books);
      return Response::png();
    });
    folder =
        std::filesystem::temp_directory_path() / ("brisek-bench-metadata-" + Uuid::random().text());
    std::filesystem::create_directories(folder);
    store = LibraryStore::create(folder / "Bench.brisek");
    std::mt19937 rng(count);
    store->update([&](Library& library) { bench::fillLibrary(library, count, rng); });
    keys->write(std::string("bench-key"), MetadataProvider::poiskKino);
    ControllerSettings settings = ControllerSettings::standard();
    settings.metadata = server.settings();
    controller = std::make_unique<Controller>(
        Runtime::standard(),
        Services{std::make_shared<ScriptedPanels>(), std::make_shared<bench::NoShell>(),
                 std::make_shared<bench::NoWorkspace>(), std::make_shared<MemoryDefaults>(),
                 std::make_shared<SystemMachine>(), std::make_shared<FolderVolumes>(), keys},
        settings);
    controller->setLibrary(store);
    card = store->library().media[static_cast<std::size_t>(count / 2)].id;
    target = R"("target":"card","id":")" + card.text() + "\"";
  }
  ~Fixture() {
    controller.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  /// Sends the requests at once and runs the main context until every one answered.
  std::vector<PageReply> send(const std::vector<std::string>& bodies) {
    PageBridge bridge(controller->executor());
    std::vector<std::optional<PageReply>> replies(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      bridge.receiveText(bodies[i], true, [&replies, i](PageReply reply) { replies[i] = reply; });
    }
    Runtime::standard().runUntil(
        [&] {
          for (const auto& reply : replies) {
            if (!reply) return false;
          }
          return true;
        },
        std::chrono::seconds(60));
    std::vector<PageReply> out;
    for (auto& reply : replies) {
      if (!reply || reply->error) throw std::runtime_error(reply ? *reply->error : "no reply");
      out.push_back(*reply);
    }
    return out;
  }

  HttpsTestServer server;
  std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
  std::filesystem::path folder;
  std::shared_ptr<LibraryStore> store;
  std::unique_ptr<Controller> controller;
  Uuid card;
  std::string target;
};

Fixture& fixture() {
  static Fixture made(10'000);
  return made;
}

void selectOntoCard(benchmark::State& state) {
  Fixture& f = fixture();
  std::string search = R"({"command":"metadataSearch",)" + f.target +
                       R"(,"provider":"poiskKino","title":"Матрица"})";
  json::Value hits = json::parse(f.send({search}).at(0).value->json);
  // The second hit lacks an author: its film record is loaded before it is applied.
  std::string select = R"({"command":"metadataSelect",)" + f.target + R"(,"match":")" +
                       hits["matches"][1]["id"].get<std::string>() + "\"}";
  double wall = 0;
  double stall = 0;
  for (auto _ : state) {
    MainContextHeartbeat heartbeat;
    auto started = std::chrono::steady_clock::now();
    double cpu = threadSeconds();
    f.send({select});
    state.SetIterationTime(threadSeconds() - cpu);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    stall = std::max(stall, std::chrono::duration<double>(heartbeat.longestGap()).count());
  }
  auto iterations = static_cast<double>(state.iterations());
  state.counters["wallMs"] = 1000 * wall / iterations;
  state.counters["longestStallMs"] = 1000 * stall;
  state.counters["libraryMB"] =
      static_cast<double>(std::filesystem::file_size(f.store->folder() / "library.json")) / 1e6;
}
BENCHMARK(selectOntoCard)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void tenSearches(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> bodies;
  for (int i = 0; i < 10; ++i) {
    bodies.push_back(R"({"command":"metadataSearch",)" + f.target + R"(,"provider":")" +
                     (i % 2 == 0 ? "openLibrary" : "poiskKino") + R"(","title":"Война и мир )" +
                     std::to_string(i) + "\"}");
  }
  double stall = 0;
  for (auto _ : state) {
    MainContextHeartbeat heartbeat;
    f.send(bodies);
    stall = std::max(stall, std::chrono::duration<double>(heartbeat.longestGap()).count());
  }
  state.counters["longestStallMs"] = 1000 * stall;
}
BENCHMARK(tenSearches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
