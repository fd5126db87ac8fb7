/*
 * Exercises the progress buffer through which a scan on a worker thread tells the main thread how
 * far it has got. Both sides share one buffer by shared pointer: the worker changes it inside
 * update, the main thread takes whole values with read. The cases are a fresh buffer, reads racing
 * with writes, and a write that lands after its job was cancelled and dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "App/MainThreadFixture.h"
#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Records/ScanJob.h"
#include "BrisekCore/Support/Clock.h"

namespace brisek {
namespace {

using ScanJobTest = test::MainThreadTest;

TEST_F(ScanJobTest, AFreshBufferReportsPreparingWhileTimeGoesOn) {
  double before = monotonicSeconds();
  ScanProgressBuffer buffer;
  EXPECT_GE(buffer.start, before);
  EXPECT_EQ(buffer.read(), ScanProgress());
  EXPECT_EQ(buffer.read().phase, ScanProgress::Phase::preparing);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The bound sits 1 ms under the sleep, so a small difference between the clocks does not fail
  // the test.
  EXPECT_GT(monotonicSeconds() - buffer.start, 0.004);
}

TEST_F(ScanJobTest, TheMainThreadReadsWholeValuesWhileTheScanWrites) {
  auto buffer = std::make_shared<ScanProgressBuffer>();
  std::atomic<bool> stop = false;
  auto scan = spawn([buffer, &stop]() -> Task<void> {
    auto work = [buffer, &stop] {
      for (std::int64_t n = 1; !stop; ++n) {
        // Each write keeps files and folders equal and the path in step, so a torn read shows.
        buffer->update([n](ScanProgress& value) {
          value.phase = ScanProgress::Phase::enumerating;
          value.files = n;
          value.folders = n;
          value.path = "folder/" + std::to_string(n);
        });
      }
      buffer->update([](ScanProgress& value) { value.phase = ScanProgress::Phase::saving; });
    };
    co_await runInBackground(WorkPriority::utility, std::move(work));
  });
  std::int64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    ScanProgress seen = buffer->read();
    ASSERT_EQ(seen.files, seen.folders);
    // Before the first write both counts are 0 and no numbered path has been set.
    if (seen.files > 0) {
      ASSERT_EQ(seen.path, "folder/" + std::to_string(seen.files));
    }
    // Reads may repeat a value but not go back: 7, 7, 12 passes, 12 then 11 fails.
    ASSERT_GE(seen.files, last);
    last = seen.files;
  }
  stop = true;
  // The worker writes saving only after its loop sees stop, so the phase is certain only once the
  // task has ended.
  await(scan);
  EXPECT_EQ(buffer->read().phase, ScanProgress::Phase::saving);
}

TEST_F(ScanJobTest, AWriteAfterTheJobEndedChangesNothingShown) {
  std::map<Uuid, ScanJob> jobs;
  Uuid disk = Uuid::random();
  auto progress = std::make_shared<ScanProgressBuffer>();
  std::atomic<bool> release = false;
  ScanJob job{Uuid::random(), MountedVolume(), Task<void>(), progress};
  job.task = spawn([progress, &release]() -> Task<void> {
    // The stop token is ignored, so cancelling cannot end this loop; only release does.
    auto work = [progress, &release](std::stop_token) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      progress->update([](ScanProgress& value) { value.files = 99; });
    };
    co_await runInBackground(WorkPriority::utility, std::move(work));
  });
  jobs.emplace(disk, job);
  // The scan is cancelled and its record dropped in one step; the late write lands in the old
  // buffer, which the job table no longer reaches.
  jobs.at(disk).task.cancel();
  Task<void> task = jobs.at(disk).task;
  jobs.erase(disk);
  // Set after the erase, so the 99 is written when the table is already empty.
  release = true;
  await(task);
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(progress->read().files, 99);
}

}  // namespace
}  // namespace brisek
