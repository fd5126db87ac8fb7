// The processor time of one duration measurement, over a few thousand files of each sort a media
// disk holds: real audio and video made with the ffmpeg tool, and files with a media extension
// whose bytes are all zero (a download that was preallocated and never finished leaves them so).
// The files live in memory (/dev/shm when there is one); the zero-filled ones are sparse, with
// log-normal sizes from a few kilobytes to gigabytes.
//
// usage: bench_media_duration [--benchmark_filter=...]   (environment: MEDIA_FILES=2000)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Volumes/MediaDuration.h"

namespace {

namespace fs = std::filesystem;

struct Sample {
  const char* file;
  std::vector<std::string> arguments;  // ffmpeg arguments between the input and the output
};

// Clips of the formats a media disk holds most, in the codecs they usually carry.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> list = {
      {"a.mp3", {"-f", "lavfi", "-i", "sine=d=4", "-c:a", "libmp3lame", "-q:a", "4"}},
      {"b.mp3", {"-f", "lavfi", "-i", "anoisesrc=d=3", "-c:a", "libmp3lame", "-b:a", "192k"}},
      {"a.m4a", {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "aac"}},
      {"a.flac", {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "flac"}},
      {"a.ogg", {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "libvorbis"}},
      {"a.opus", {"-f", "lavfi", "-i", "sine=d=3:sample_rate=48000", "-c:a", "libopus"}},
      {"a.wav", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "pcm_s16le"}},
      {"a.wma", {"-f", "lavfi", "-i", "sine=d=3", "-c:a", "wmav2"}},
      {"a.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "libx264",
                 "-preset", "ultrafast"}},
      {"a.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-f", "lavfi", "-i",
                 "sine=d=3", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
      {"a.webm", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=2", "-c:v", "libvpx",
                  "-deadline", "realtime"}},
      {"a.avi", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "mpeg4"}},
      {"a.mov", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "mpeg4"}},
      {"a.mpg", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "mpeg2video"}},
      {"a.m2ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "mpeg2video",
                  "-f", "mpegts"}},
      {"a.flv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "flv1"}},
      {"a.wmv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "wmv2"}},
      // Films as a disk holds them: HD video, whose frames cost milliseconds each to decode.
      {"hd.mkv", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:d=8", "-f", "lavfi",
                  "-i", "sine=d=8", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
      {"hd.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=8", "-f", "lavfi", "-i",
                  "sine=d=8", "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac"}},
      {"hd.m2ts", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:d=8", "-f", "lavfi",
                   "-i", "sine=d=8", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3",
                   "-f", "mpegts"}},
      {"hd.flv", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=8", "-f", "lavfi", "-i",
                  "sine=d=8", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"}},
      {"hd.avi", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:d=8", "-c:v", "mpeg4",
                  "-q:v", "3"}},
  };
  return list;
}

// The extensions of the zero-filled files: the audio and video kinds, films most.
const char* kZeroExtensions[] = {"mkv", "mkv", "mp4", "mp4", "avi", "mov", "m4v", "mpg", "m2ts",
                                 "vob", "webm", "wmv", "flv", "mp3", "mp3", "flac", "m4a",
                                 "m4b", "ogg", "opus", "wav", "aac", "ac3", "wma"};

struct Files {
  fs::path folder;
  std::vector<fs::path> real;
  std::vector<fs::path> zero;

  Files() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "brisek-bench-media-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::size_t count = 2000;
    if (const char* wanted = std::getenv("MEDIA_FILES")) count = std::stoul(wanted);

    std::vector<fs::path> made;
    for (const Sample& sample : samples()) {
      std::vector<std::string> arguments = {"-nostdin", "-y", "-loglevel", "error"};
      arguments.insert(arguments.end(), sample.arguments.begin(), sample.arguments.end());
      arguments.push_back((folder / sample.file).string());
      brisek::ChildProcess::Options options;
      options.timeLimit = std::chrono::seconds(120);
      auto result = brisek::ChildProcess::run("/usr/bin/ffmpeg", arguments, options);
      if (result && result->exitStatus == 0) {
        made.push_back(folder / sample.file);
      } else {
        std::fprintf(stderr, "ffmpeg could not make %s\n", sample.file);
      }
    }
    fs::create_directory(folder / "real");
    for (std::size_t i = 0; !made.empty() && i < count; ++i) {
      const fs::path& from = made[i % made.size()];
      fs::path to = folder / "real" / (std::to_string(i) + from.extension().string());
      fs::copy_file(from, to);
      real.push_back(to);
    }

    // Sizes log-normal around 20 MB, from a few kilobytes up to 8 GB.
    fs::create_directory(folder / "zero");
    std::mt19937_64 random(23);
    std::lognormal_distribution<double> size(std::log(20e6), 2.0);
    std::size_t kinds = std::size(kZeroExtensions);
    for (std::size_t i = 0; i < count; ++i) {
      fs::path to = folder / "zero" / (std::to_string(i) + "." + kZeroExtensions[i % kinds]);
      int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      auto bytes = static_cast<off_t>(std::min(size(random), 8e9));
      if (::ftruncate(fd, bytes) != 0) std::abort();
      ::close(fd);
      zero.push_back(to);
    }
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Files& files() {
  static Files shared;
  return shared;
}

void measureAll(benchmark::State& state, const std::vector<fs::path>& list) {
  if (list.empty()) {
    state.SkipWithError("no files");
    return;
  }
  std::size_t known = 0;
  for (auto _ : state) {
    known = 0;
    for (const fs::path& file : list) known += brisek::MediaDuration::measure(file, {}).has_value();
  }
  state.counters["files"] = static_cast<double>(list.size());
  state.counters["known"] = static_cast<double>(known);
  // Processor time per file, the figure the target is set in.
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(list.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_MeasureReal(benchmark::State& state) { measureAll(state, files().real); }
BENCHMARK(BM_MeasureReal)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

void BM_MeasureZeroFilled(benchmark::State& state) { measureAll(state, files().zero); }
BENCHMARK(BM_MeasureZeroFilled)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
