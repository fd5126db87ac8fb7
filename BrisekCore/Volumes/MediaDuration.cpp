#include "BrisekCore/Volumes/MediaDuration.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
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
  X(av_packet_alloc) X(av_packet_unref) X(av_packet_free) X(avformat_version) X(av_strdup)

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

// Demuxers of the audio and video formats that the scanner classifies, by its extension sets
// and by the content types of other extensions (".flv", ".dv", ".rm", ".mpc" and the like).
// Playlists (hls, m3u, asx), concat lists, image sequences, raw streams without timing and
// every other demuxer are refused.
constexpr const char* kFormatWhitelist =
    "mp3,aac,ac3,eac3,aiff,caf,flac,mov,mp4,m4a,3gp,3g2,mj2,ogg,wav,w64,asf,matroska,webm,avi,"
    "mpeg,mpegts,mpegvideo,m4v,h264,hevc,dts,dtshd,truehd,mlp,amr,amrnb,amrwb,ape,wv,tta,"
    "flv,dv,rm,nsv,vivo,flic,bink,smk,au,voc,gsm,mpc,mpc8,loas,dsf,iff,aa";

// A file that takes longer than this to read is given up: a stalled device or a pathological
// file must not hold a measuring slot for ever.
constexpr double kTimeLimitSeconds = 300.0;

// The format is found from at most the first MiB of a file (libavformat's own probing window,
// "formatprobesize"), and no demuxer knows a format by zero bytes: a file whose first MiB is
// all zero is given up before any demuxer looks at it, as one that was preallocated and never
// written (an unfinished download).
constexpr std::size_t kProbeWindow = std::size_t{1} << 20;
// What libavformat may read to learn the streams of a file whose header does not tell: the
// packets of the first `kStreamInfoProbe` bytes, and the timestamps near the end of an MPEG
// stream (250 kB, more only where they are missing there). Past this the bytes are no stream of
// their format: a header followed by zeros, say, which demuxers resynchronise through byte by
// byte to the end.
constexpr std::uint64_t kStreamInfoBytes = std::uint64_t{32} << 20;
// When the packets are read to the end, this many bytes without an audio or video frame end
// the reading: the rest is no stream of the format (zeros past a download's end, say), and
// whatever duration came before it would be wrong.
constexpr std::uint64_t kFramelessBytes = std::uint64_t{8} << 20;

// Without decoding, the analysis of the streams never completes and reads on to its bounds:
// what it needs (the kinds of the streams, their first timestamps, a container's metadata)
// comes with the first packets.
constexpr std::int64_t kStreamInfoProbe = std::int64_t{256} << 10;
constexpr std::int64_t kStreamInfoSeconds = 1;

struct Reading {
  int fd = -1;
  std::stop_token stop;
  double deadline = 0;
  // Bytes read so far, and the most the current phase may reach (no bound while 0).
  std::uint64_t bytesRead = 0;
  std::uint64_t readLimit = 0;
  bool overLimit = false;

  bool interrupted() const {
    return overLimit || stop.stop_requested() || monotonicSeconds() > deadline;
  }
  void allow(std::uint64_t bytes) { readLimit = bytesRead + bytes; }
};

int interruptCallback(void* opaque) { return static_cast<Reading*>(opaque)->interrupted() ? 1 : 0; }

int readPacket(void* opaque, std::uint8_t* buffer, int size) {
  auto* reading = static_cast<Reading*>(opaque);
  if (reading->readLimit != 0 && reading->bytesRead >= reading->readLimit) reading->overLimit = true;
  if (reading->interrupted()) return AVERROR_EXIT;
  while (true) {
    ssize_t count = ::read(reading->fd, buffer, static_cast<std::size_t>(size));
    if (count > 0) {
      reading->bytesRead += static_cast<std::uint64_t>(count);
      return static_cast<int>(count);
    }
    if (count == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

// False when the first `kProbeWindow` bytes of the file (all of it when it is shorter) are zero,
// or it is empty; the descriptor is left at the start.
bool holdsData(int fd) {
  // Where the file system keeps no data (a hole of a sparse file, space preallocated and never
  // written) it reads as zeros: such a start is known without reading it, which would fill the
  // page cache with a MiB of zeroed pages per file. File systems that know of no holes report
  // data from the start.
  off_t data = ::lseek(fd, 0, SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) return false;  // no data at all
    data = 0;                          // nothing known of holes: read from the start
  } else if (::lseek(fd, 0, SEEK_SET) != 0) {
    return false;  // the descriptor could not be put back where the demuxers start
  }
  if (static_cast<std::uint64_t>(data) >= kProbeWindow) return false;
  auto offset = static_cast<std::size_t>(data);
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<std::uint64_t> piece(kPiece / sizeof(std::uint64_t));
  bool found = false;
  while (offset < kProbeWindow && !found) {
    ssize_t count = ::pread(fd, piece.data(), kPiece, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    auto bytes = reinterpret_cast<const unsigned char*>(piece.data());
    std::size_t words = static_cast<std::size_t>(count) / sizeof(std::uint64_t);
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < words; ++i) any |= piece[i];
    for (std::size_t i = words * sizeof(std::uint64_t); i < static_cast<std::size_t>(count); ++i) {
      any |= bytes[i];
    }
    found = any != 0;
    offset += static_cast<std::size_t>(count);
  }
  return found;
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
                                          Reading& reading) {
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
  reading.allow(kFramelessBytes);
  while ((result = av.av_read_frame(context, packet)) >= 0) {
    // Discarded streams give no packets: each one here is a frame of audio or video.
    reading.allow(kFramelessBytes);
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

bool hasMedia(const AVFormatContext* context) {
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    AVMediaType type = context->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO) return true;
  }
  return false;
}

// The duration a container's header states, when it states one: the same value libavformat's
// stream analysis would settle on for such a file (the container's own duration, else the span
// of its streams), without reading and decoding packets for it, which costs far more than the
// rest of a measurement (several milliseconds for a frame of HD video). Nothing for containers
// whose streams show up only as packets are read, for MPEG streams (their duration comes from
// the timestamps at both ends) and for files whose streams carry no duration.
std::optional<double> headerDuration(const AVFormatContext* context) {
  if ((context->ctx_flags & AVFMTCTX_NOHEADER) != 0 || context->nb_streams == 0) return std::nullopt;
  std::string_view name = context->iformat->name;
  if (name == "mpeg" || name == "mpegts") return std::nullopt;
  if (!hasMedia(context)) return std::nullopt;
  if (context->duration != AV_NOPTS_VALUE && context->duration > 0) {
    return static_cast<double>(context->duration) / AV_TIME_BASE;
  }
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
  double longest = 0;
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    if (stream->duration == AV_NOPTS_VALUE) continue;
    double unit = av_q2d(stream->time_base);
    double length = static_cast<double>(stream->duration) * unit;
    longest = std::max(longest, length);
    if (stream->start_time != AV_NOPTS_VALUE) {
      double first = static_cast<double>(stream->start_time) * unit;
      start = std::min(start, first);
      end = std::max(end, first + length);
    }
  }
  if (end > start) longest = std::max(longest, end - start);
  if (!(longest > 0)) return std::nullopt;
  return longest;
}

}  // namespace

bool MediaDuration::available() { return ffmpeg() != nullptr; }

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
  if (!holdsData(fd.get())) return std::nullopt;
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
  if (reading.interrupted()) return std::nullopt;
  if (std::optional<double> seconds = headerDuration(format.context)) return seconds;

  // The streams are learnt from the packets, without decoding any: a duration needs only their
  // kinds and timestamps, and a frame of HD video costs tens of milliseconds to decode.
  format.context->codec_whitelist = av.av_strdup("none");
  format.context->probesize = kStreamInfoProbe;
  format.context->max_analyze_duration = kStreamInfoSeconds * AV_TIME_BASE;
  reading.allow(kStreamInfoBytes);
  if (av.avformat_find_stream_info(format.context, nullptr) < 0 || reading.interrupted()) {
    return std::nullopt;
  }
  if (!hasMedia(format.context)) return std::nullopt;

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
