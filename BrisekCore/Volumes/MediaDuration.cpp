#include "BrisekCore/Volumes/MediaDuration.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
}

#include "BrisekCore/Support/Clock.h"
#include "BrisekCore/Support/Posix.h"

namespace brisek {

namespace {

// FFmpeg is loaded on the first measurement instead of at program start: libavformat with its
// codec libraries pulls in well over a hundred shared objects, which every run of the program
// would otherwise map and relocate (about 80 ms here) whether or not it measures anything.
// The library is the one whose headers we were built against (same major version, so the same
// ABI); its own dependencies come with it, and lookups through its handle reach them too.
#define BRISEK_FFMPEG_FUNCTIONS(X)                                                              \
  X(av_log_set_level) X(av_malloc) X(av_free) X(av_freep) X(av_dict_set) X(av_dict_free)        \
  X(avio_alloc_context) X(avio_context_free) X(avformat_alloc_context) X(avformat_free_context)  \
  X(avformat_open_input) X(avformat_close_input) X(avformat_find_stream_info) X(av_read_frame)   \
  X(av_packet_alloc) X(av_packet_unref) X(av_packet_free) X(avformat_version)

struct Ffmpeg {
#define BRISEK_FFMPEG_POINTER(name) decltype(&::name) name = nullptr;
  BRISEK_FFMPEG_FUNCTIONS(BRISEK_FFMPEG_POINTER)
#undef BRISEK_FFMPEG_POINTER
};

constexpr const char* kLibavformat = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// The loaded functions, or null where the library cannot be loaded (then nothing is measured).
// The library stays loaded for the life of the process.
const Ffmpeg* ffmpeg() {
  static const std::optional<Ffmpeg> loaded = []() -> std::optional<Ffmpeg> {
    void* library = ::dlopen(kLibavformat, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    Ffmpeg functions;
    bool complete = true;
#define BRISEK_FFMPEG_LOOKUP(name)                                                   \
  functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name));    \
  complete = complete && functions.name != nullptr;
    BRISEK_FFMPEG_FUNCTIONS(BRISEK_FFMPEG_LOOKUP)
#undef BRISEK_FFMPEG_LOOKUP
    if (!complete || (functions.avformat_version() >> 16) != LIBAVFORMAT_VERSION_MAJOR) {
      return std::nullopt;
    }
    functions.av_log_set_level(AV_LOG_QUIET);
    return functions;
  }();
  return loaded ? &*loaded : nullptr;
}

// Demuxers of the audio and video formats that the scanner classifies by extension. Playlists
// (hls, m3u), concat lists, image sequences and every other demuxer are refused.
constexpr const char* kFormatWhitelist =
    "mp3,aac,ac3,eac3,aiff,caf,flac,mov,mp4,m4a,3gp,3g2,mj2,ogg,wav,w64,asf,matroska,webm,avi,"
    "mpeg,mpegts,mpegvideo,m4v,h264,hevc,dts,truehd,mlp,amr,ape,wv,tta";

// A file that takes longer than this to read is given up: a stalled device or a pathological
// file must not hold a measuring slot for ever.
constexpr double kTimeLimitSeconds = 300.0;

struct Reading {
  int fd = -1;
  std::stop_token stop;
  double deadline = 0;

  bool interrupted() const { return stop.stop_requested() || monotonicSeconds() > deadline; }
};

int interruptCallback(void* opaque) { return static_cast<Reading*>(opaque)->interrupted() ? 1 : 0; }

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* reading = static_cast<Reading*>(opaque);
  if (reading->interrupted()) return AVERROR_EXIT;
  while (true) {
    ssize_t count = ::read(reading->fd, buffer, static_cast<std::size_t>(size));
    if (count > 0) return static_cast<int>(count);
    if (count == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seekTo(void* opaque, std::int64_t offset, int whence) {
  auto* reading = static_cast<Reading*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat facts;
    if (::fstat(reading->fd, &facts) != 0) return AVERROR(errno);
    return facts.st_size;
  }
  off_t result = ::lseek(reading->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return result < 0 ? AVERROR(errno) : static_cast<std::int64_t>(result);
}

// Demuxers open further files through this hook; nothing but the one file may be read.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct FormatCloser {
  const Ffmpeg& av;
  AVFormatContext* context = nullptr;
  AVIOContext* io = nullptr;
  bool opened = false;
  ~FormatCloser() {
    if (opened) {
      av.avformat_close_input(&context);
    } else if (context != nullptr) {
      av.avformat_free_context(context);
    }
    if (io != nullptr) {
      av.av_freep(&io->buffer);
      av.avio_context_free(&io);
    }
  }
};

// The span of the timestamps of every audio and video packet, read to the end of the file.
std::optional<double> durationFromPackets(const Ffmpeg& av, AVFormatContext* context,
                                          const Reading& reading) {
  struct Span {
    std::int64_t first = std::numeric_limits<std::int64_t>::max();
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
  };
  std::vector<Span> spans(context->nb_streams);
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVMediaType type = context->streams[i]->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) {
      context->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  AVPacket* packet = av.av_packet_alloc();
  if (packet == nullptr) return std::nullopt;
  int result = 0;
  while ((result = av.av_read_frame(context, packet)) >= 0) {
    if (packet->stream_index >= 0 && static_cast<unsigned>(packet->stream_index) < spans.size()) {
      std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
      if (stamp != AV_NOPTS_VALUE) {
        Span& span = spans[static_cast<std::size_t>(packet->stream_index)];
        span.first = std::min(span.first, stamp);
        span.end = std::max(span.end, stamp + std::max<std::int64_t>(packet->duration, 0));
      }
    }
    av.av_packet_unref(packet);
    if (reading.interrupted()) break;
  }
  av.av_packet_free(&packet);
  if (result != AVERROR_EOF) return std::nullopt;
  std::optional<double> longest;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const Span& span = spans[i];
    if (span.end < span.first) continue;
    double seconds = static_cast<double>(span.end - span.first) * av_q2d(context->streams[i]->time_base);
    if (!longest || seconds > *longest) longest = seconds;
  }
  return longest;
}

}  // namespace

std::optional<double> MediaDuration::measure(const std::filesystem::path& path,
                                             std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  const Ffmpeg* loaded = ffmpeg();
  if (loaded == nullptr) return std::nullopt;
  const Ffmpeg& av = *loaded;

  // O_NONBLOCK so that a pipe put in the file's place cannot block the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat facts;
  if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
  Reading reading{fd.get(), stop, monotonicSeconds() + kTimeLimitSeconds};

  FormatCloser format{av};
  constexpr int kBufferSize = 64 * 1024;
  auto* buffer = static_cast<unsigned char*>(av.av_malloc(kBufferSize));
  if (buffer == nullptr) return std::nullopt;
  format.io = av.avio_alloc_context(buffer, kBufferSize, 0, &reading, readPacket, nullptr, seekTo);
  if (format.io == nullptr) {
    av.av_free(buffer);
    return std::nullopt;
  }
  format.context = av.avformat_alloc_context();
  if (format.context == nullptr) return std::nullopt;
  format.context->pb = format.io;
  format.context->flags |= AVFMT_FLAG_CUSTOM_IO;
  format.context->interrupt_callback = {interruptCallback, &reading};
  format.context->io_open = refuseNestedOpen;

  AVDictionary* options = nullptr;
  av.av_dict_set(&options, "format_whitelist", kFormatWhitelist, 0);
  av.av_dict_set(&options, "protocol_whitelist", "file", 0);
  int opened = av.avformat_open_input(&format.context, nullptr, nullptr, &options);
  av.av_dict_free(&options);
  if (opened < 0) {
    // avformat_open_input frees the context on failure.
    format.context = nullptr;
    return std::nullopt;
  }
  format.opened = true;
  if (av.avformat_find_stream_info(format.context, nullptr) < 0 || reading.interrupted()) {
    return std::nullopt;
  }
  bool hasMedia = false;
  for (unsigned i = 0; i < format.context->nb_streams; ++i) {
    AVMediaType type = format.context->streams[i]->codecpar->codec_type;
    hasMedia |= type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
  }
  if (!hasMedia) return std::nullopt;

  std::optional<double> seconds;
  if (format.context->duration != AV_NOPTS_VALUE &&
      format.context->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    seconds = static_cast<double>(format.context->duration) / AV_TIME_BASE;
  } else {
    seconds = durationFromPackets(av, format.context, reading);
  }
  if (reading.interrupted()) return std::nullopt;
  return seconds;
}

}  // namespace brisek
