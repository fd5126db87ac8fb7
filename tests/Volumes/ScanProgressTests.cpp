/*
 * Checks the JSON form of scan progress and when the reporter passes it on. Tests change the
 * reporter's live progress and call emit with a made-up time in seconds, so nothing waits for a
 * clock; what was sent lands in a Recorder.
 */
#include <gtest/gtest.h>

#include <vector>

#include "BrisekCore/Volumes/ScanProgressReporter.h"

namespace brisek {
namespace {

// The callback holds the address of this object, so a Recorder must stay where it was built and
// not be copied or moved.
struct Recorder {
  std::vector<ScanProgress> sent;
  ScanProgressReporter reporter;
  Recorder() {
    reporter.send = [this](const ScanProgress& progress) { sent.push_back(progress); };
  }
};

TEST(ScanProgress, InitialJsonFormAndDecoding) {
  EXPECT_EQ(json::encodeText(ScanProgress{}),
            R"({"phase":"preparing","path":"","files":0,"folders":0,"bytes":0,"skipped":0,)"
            R"("media":0,"reused":0,"measured":0})");
  ScanProgress measuring;
  measuring.phase = ScanProgress::Phase::measuring;
  measuring.remaining = 6.5;
  measuring.path = "Музыка/трек.flac";
  EXPECT_EQ(json::decodeText<ScanProgress>(json::encodeText(measuring)), measuring);
  // The other fields are complete, so the unknown phase name alone causes the error.
  EXPECT_THROW(json::decodeText<ScanProgress>(R"({"phase":"scanning","path":"","files":0,"folders":0,)"
                                              R"("bytes":0,"skipped":0,"media":0,"reused":0,"measured":0})"),
               json::DecodingError);
}

TEST(ScanProgressReporter, ThrottlesUnforcedEmits) {
  Recorder r;
  r.reporter.emit(true, 100.0);
  ASSERT_EQ(r.sent.size(), 1u);
  r.reporter.emit(false, 100.1);
  EXPECT_EQ(r.sent.size(), 1u);
  // A suppressed emit leaves the time of the last report alone. The wait is therefore counted from
  // 100.0, and 100.2 gets through; a forced emit goes out after only 0.01 seconds.
  EXPECT_EQ(r.reporter.lastReport, 100.0);
  r.reporter.emit(false, 100.2);
  EXPECT_EQ(r.sent.size(), 2u);
  r.reporter.emit(true, 100.21);
  EXPECT_EQ(r.sent.size(), 3u);
}

TEST(ScanProgressReporter, EstimatesTimeLeftWhileMeasuring) {
  Recorder r;
  auto& p = r.reporter.progress;
  p.phase = ScanProgress::Phase::measuring;
  p.media = 10;
  p.reused = 4;
  r.reporter.phaseStart = 50.0;
  r.reporter.emit(true, 53.0);
  EXPECT_FALSE(r.sent.back().remaining);  // nothing measured yet

  p.measured = 2;
  r.reporter.emit(true, 50.5);
  EXPECT_FALSE(r.sent.back().remaining);  // under a second in the phase
  r.reporter.emit(true, 53.0);
  ASSERT_TRUE(r.sent.back().remaining);
  // Of 10 media files 4 are reused, which leaves 6 to measure. Two took 3 seconds, so the other 4
  // need 6.
  EXPECT_DOUBLE_EQ(*r.sent.back().remaining, 6.0);
  // Now 3.5 seconds for two files give 1.75 each, and 7 for the remaining 4.
  r.reporter.emit(true, 53.5);
  r.reporter.emit(true, 50.5);  // too early again: the last estimate stays
  EXPECT_DOUBLE_EQ(*r.sent.back().remaining, 7.0);

  p.media = 5;
  p.reused = 2;
  p.measured = 3;
  r.reporter.phaseStart = 60.0;
  // With 5 - 2 - 3 = 0 files left the answer is 0 at once, without waiting for the first second of
  // the phase.
  r.reporter.emit(true, 60.01);
  EXPECT_EQ(r.sent.back().remaining, 0.0);

  // Counts past the total never give a negative time.
  p.measured = 9;
  r.reporter.emit(true, 70.0);
  EXPECT_EQ(r.sent.back().remaining, 0.0);
}

TEST(ScanProgressReporter, OtherPhasesKeepTheEstimate) {
  Recorder r;
  r.reporter.progress.phase = ScanProgress::Phase::enumerating;
  r.reporter.progress.remaining = 3.0;
  r.reporter.progress.media = 10;
  r.reporter.emit(true, 10.0);
  EXPECT_EQ(r.sent.back().remaining, 3.0);
}

}  // namespace
}  // namespace brisek
