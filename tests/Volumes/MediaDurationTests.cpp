#include "BrisekCore/Volumes/MediaDuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include "MediaFixture.h"
#include "TempDir.h"
#include "TreeFixture.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

class MediaDurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MediaFolder::shared().make();
    if (!test::MediaFolder::shared().made("cbr.mp3")) GTEST_SKIP() << "ffmpeg made no media here";
  }
  const fs::path& folder() { return test::MediaFolder::shared().path(); }
};

TEST_F(MediaDurationTest, MeasuresEveryFormatToItsKnownLength) {
  for (const auto& sample : test::mediaSamples()) {
    if (!test::MediaFolder::shared().made(sample.file)) {
      ADD_FAILURE() << "ffmpeg could not make " << sample.file;
      continue;
    }
    auto seconds = MediaDuration::measure(folder() / sample.file, {});
    ASSERT_TRUE(seconds.has_value()) << sample.file;
    // Encoder delay and padding add a few hundredths at most; a bit-rate estimate is far off.
    EXPECT_NEAR(*seconds, sample.seconds, 0.12) << sample.file;
  }
}

TEST_F(MediaDurationTest, UnusableFilesGiveNoDuration) {
  test::TempDir dir;
  // A truncated MP4 whose index ("moov", written at the end) is cut off.
  fs::path truncated = dir.path() / "truncated.mp4";
  fs::copy_file(folder() / "clip.mp4", truncated);
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  std::ofstream(dir.path() / "text.mp4") << "not a film at all\n";
  // A concat list and a playlist named as films may not read the files they name.
  std::ofstream(dir.path() / "concat.mp4")
      << "ffconcat version 1.0\nfile '" << (folder() / "cbr.mp3").string() << "'\n";
  std::ofstream(dir.path() / "playlist.mp4")
      << "#EXTM3U\n#EXTINF:2.0,\n" << (folder() / "cbr.mp3").string() << "\n#EXT-X-ENDLIST\n";
  test::writeFile(dir.path() / "empty.mp3");
  fs::create_symlink(folder() / "cbr.mp3", dir.path() / "link.mp3");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.mp3").c_str(), 0600), 0);
  for (const char* name : {"truncated.mp4", "text.mp4", "concat.mp4", "playlist.mp4",
                           "empty.mp3", "link.mp3", "pipe.mp3", "missing.mp3"}) {
    EXPECT_EQ(MediaDuration::measure(dir.path() / name, {}), std::nullopt) << name;
  }
}

// Processor time of this thread, in milliseconds.
double threadMilliseconds() {
  timespec now;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Files with a media extension whose bytes are all zero, as a download that was preallocated
// and never finished leaves them: every audio and video kind is given up at once, however large
// the file (reading one to its end, or probing every demuxer over it, took 50 ms and more).
TEST(MediaDurationZeros, ZeroFilledFilesOfEveryKindAreGivenUpQuickly) {
  test::TempDir dir;
  const char* extensions[] = {
      // The scanner's fixed sets.
      "aac", "ac3", "aif", "aiff", "alac", "caf", "flac", "m4a", "m4b", "mp3", "oga", "ogg", "opus",
      "wav", "wma", "avi", "m2ts", "m4v", "mkv", "mov", "mp4", "mpe", "mpeg", "mpg", "mts", "vob",
      "webm", "wmv",
      // Kinds by content type.
      "flv", "3gp", "ogv", "mka", "rv", "dv", "au", "voc", "mpc", "wv", "ape", "dts"};
  MediaDuration::available();  // loading FFmpeg is not part of any one measurement
  // Zeros the file system keeps as a hole are known without being read; zeros written out are
  // read, the first MiB only. Bytes after a first MiB of zeros are not looked at.
  for (std::string_view layout :
       {"hole", "written zeros", "hole, then bytes", "zeros, then bytes"}) {
    for (const char* extension : extensions) {
      SCOPED_TRACE(std::string(layout) + ", " + extension);
      fs::path file = dir.path() / (std::string("zero.") + extension);
      std::ofstream(file, std::ios::binary)
          << std::string(layout.starts_with("hole") ? 0 : std::size_t{1} << 20, '\0');
      if (layout.ends_with("bytes")) {
        fs::resize_file(file, std::uintmax_t{1} << 20);
        std::ofstream(file, std::ios::app | std::ios::binary) << "ID3\x03 and more";
      }
      fs::resize_file(file, std::uintmax_t{1} << 30);  // sparse past what was written
      double before = threadMilliseconds();
      EXPECT_EQ(MediaDuration::measure(file, {}), std::nullopt);
      // Well under a millisecond in a release build; the bound leaves room for sanitizers.
      EXPECT_LT(threadMilliseconds() - before, 20.0);
      fs::remove(file);
    }
  }
}

// A stream cut short and followed by zeros (a download that stopped): where its duration must
// be read from its packets, megabytes without a frame end the reading, with no duration.
TEST_F(MediaDurationTest, StreamFollowedByZerosIsGivenUp) {
  if (!test::MediaFolder::shared().made("vbr.mp3")) GTEST_SKIP() << "ffmpeg made no MP3 here";
  test::TempDir dir;
  fs::path cut = dir.path() / "cut.mp3";
  fs::copy_file(folder() / "vbr.mp3", cut);
  fs::resize_file(cut, std::uintmax_t{4} << 30);
  double before = threadMilliseconds();
  EXPECT_EQ(MediaDuration::measure(cut, {}), std::nullopt);
  // Reading the 4 GiB would take tens of seconds.
  EXPECT_LT(threadMilliseconds() - before, 5000.0);
}

TEST_F(MediaDurationTest, StoppedMeasurementGivesNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(MediaDuration::measure(folder() / "cbr.mp3", stop.get_token()), std::nullopt);
}

}  // namespace
}  // namespace brisek
