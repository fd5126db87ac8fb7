// The cost of the application's runtime: one request through the page bridge to its reply, and
// one hop from a worker thread back to the main thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <optional>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/MainContext.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Task.h"

namespace {

using namespace brisek;

struct Setup {
  Setup() { MainContext::adoptCurrentThread(); }
};

// A request answered without waiting: refused or unknown commands, and short main-thread work.
void BM_BridgeRoundTrip(benchmark::State& state) {
  static Setup setup;
  PageBridge bridge([](std::string, json::Value body) -> Task<PageValue> {
    co_return PageValue::boolean(body.contains("id"));
  });
  const std::string request = R"({"command":"state","id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})";
  for (auto _ : state) {
    std::optional<PageReply> reply;
    bridge.receiveText(request, true, [&](PageReply r) { reply = std::move(r); });
    MainContext::runUntil([&] { return reply.has_value(); });
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BridgeRoundTrip);

// A request whose work runs on a worker: main -> worker -> main, reply.
void BM_BridgeWithCatalogWork(benchmark::State& state) {
  static Setup setup;
  PageBridge bridge([](std::string, json::Value) -> Task<PageValue> {
    int value = co_await catalogWork([] { return 1; });
    co_return PageValue::integer(value);
  });
  for (auto _ : state) {
    std::optional<PageReply> reply;
    bridge.receiveText(R"({"command":"files"})", true, [&](PageReply r) { reply = std::move(r); });
    MainContext::runUntil([&] { return reply.has_value(); });
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_BridgeWithCatalogWork);

// A worker posts to the main thread; measured until the posted function has run there.
void BM_MainThreadHop(benchmark::State& state) {
  static Setup setup;
  for (auto _ : state) {
    std::atomic<bool> ran = false;
    WorkerPool::shared().submit(WorkPriority::userInitiated,
                                [&ran] { MainContext::post([&ran] { ran = true; }); });
    MainContext::runUntil([&] { return ran.load(); });
  }
}
BENCHMARK(BM_MainThreadHop);

// Posting alone, drained in batches on the main thread.
void BM_PostAndDrain(benchmark::State& state) {
  static Setup setup;
  int count = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) MainContext::post([&count] { ++count; });
    MainContext::drain();
  }
  state.SetItemsProcessed(state.iterations() * 100);
  benchmark::DoNotOptimize(count);
}
BENCHMARK(BM_PostAndDrain);

}  // namespace

BENCHMARK_MAIN();
