#pragma once

// Audio and video files made by the tests with the ffmpeg tool, once per test program.

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MountFixture.h"
#include "TempDir.h"

namespace brisek::test {

struct MediaSample {
  std::string file;
  std::vector<std::string> arguments;  // ffmpeg arguments between the input and the output
  double seconds;                      // the known length
};

/// 1 s of silence followed by 2 s of noise: a VBR MP3 of it has a first frame of a much lower
/// bit rate than the rest, so an estimate from the bit rate is far off.
inline const char* kSilenceThenNoise =
    "aevalsrc=0:d=1:s=44100[s];anoisesrc=d=2:r=44100:a=0.5[n];[s][n]concat=v=0:a=1";

inline const std::vector<MediaSample>& mediaSamples() {
  static const std::vector<MediaSample> samples = {
      {"cbr.mp3", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "libmp3lame", "-b:a", "128k"}, 2.0},
      {"vbr.mp3",
       {"-f", "lavfi", "-i", kSilenceThenNoise, "-c:a", "libmp3lame", "-q:a", "0", "-write_xing",
        "0"},
       3.0},
      {"song.m4a", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac"}, 2.0},
      {"song.flac", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "flac"}, 2.0},
      {"song.opus", {"-f", "lavfi", "-i", "sine=d=2:sample_rate=48000", "-c:a", "libopus"}, 2.0},
      {"song.wav", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "pcm_s16le"}, 2.0},
      {"clip.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=2", "-c:v", "mpeg4"}, 2.0},
      {"clip.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=2", "-c:v", "mpeg4"}, 2.0},
      {"clip.webm",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=2", "-c:v", "libvpx", "-deadline",
        "realtime"},
       2.0},
      {"clip.ts",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=2", "-c:v", "mpeg2video"}, 2.0},
      // Kinds known by their content types only, beyond the scanner's fixed extension sets.
      {"clip.flv", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=2", "-c:v", "flv1"}, 2.0},
      {"clip.rv",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:d=2", "-c:v", "rv10", "-f", "rm"},
       2.0},
      {"song.au", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "pcm_s16be"}, 2.0},
      {"song.voc", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "pcm_u8"}, 2.0},
  };
  return samples;
}

/// Makes the file of `sample` in `folder`; false when ffmpeg failed.
inline bool makeMedia(const std::filesystem::path& folder, const MediaSample& sample) {
  std::vector<std::string> arguments = {"ffmpeg", "-nostdin", "-y", "-loglevel", "error"};
  arguments.insert(arguments.end(), sample.arguments.begin(), sample.arguments.end());
  arguments.push_back((folder / sample.file).string());
  return runQuietly(arguments) == 0;
}

/// Samples made on demand, once each, in one shared folder for the whole program.
class MediaFolder {
 public:
  static MediaFolder& shared() {
    static MediaFolder folder;
    return folder;
  }
  const std::filesystem::path& path() const { return dir_.path(); }

  /// Makes the named samples (all of them when `names` is empty) that are not made yet, side by
  /// side (ffmpeg spends most of its time starting up); true when every one of them exists.
  bool make(const std::vector<std::string>& names = {}) {
    std::vector<const MediaSample*> wanted;
    for (const auto& sample : mediaSamples()) {
      bool named = names.empty() ||
                   std::find(names.begin(), names.end(), sample.file) != names.end();
      if (named && !tried_.count(sample.file)) wanted.push_back(&sample);
    }
    std::vector<std::future<bool>> runs;
    for (const auto* sample : wanted) {
      runs.push_back(std::async(std::launch::async, [this, sample] {
        return makeMedia(dir_.path(), *sample);
      }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) tried_[wanted[i]->file] = runs[i].get();
    for (const auto& sample : mediaSamples()) {
      bool named = names.empty() ||
                   std::find(names.begin(), names.end(), sample.file) != names.end();
      if (named && !tried_[sample.file]) return false;
    }
    return true;
  }
  bool made(const std::string& name) const {
    auto found = tried_.find(name);
    return found != tried_.end() && found->second;
  }

 private:
  TempDir dir_;
  std::map<std::string, bool> tried_;
};

}  // namespace brisek::test
