#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

namespace brisek {

/// The duration of an audio or video file, read with libavformat.
///
/// Only the one local file is ever read: it is opened here without following a symbolic link,
/// read with read(2) through our own I/O context (no protocol at all), every nested open that a
/// demuxer may ask for (playlists, concat lists, external references) is refused, and only the
/// demuxers of the audio and video formats the scanner classifies are allowed, so a playlist or
/// concat file named ".mp4" reads nothing else. No frame is ever decoded: a container whose header
/// states its duration (Matroska, MP4, AVI, WAV, FLAC, Ogg, ...) is answered from the header;
/// the others from the timestamps of their packets, and where the container gives its duration
/// only as an estimate from the bit rate (VBR MP3 without a header, for example), the packets
/// are read to the end and the duration is taken from their timestamps.
///
/// Bytes that hold no stream are given up quickly: a file whose first MiB is all zero (one that
/// was preallocated and never written) is not handed to a demuxer at all, and reading ends, with
/// no duration, where megabytes go by without a frame (a header followed by zeros).
///
/// Reading stops when `stop` is requested, and after a bounded time. Any thread may call it, for
/// any number of files at once.
struct MediaDuration {
  MediaDuration() = delete;

  /// The duration in seconds, or nothing when the file cannot be read as timed media (not a
  /// media file, truncated beyond use, not a regular file, cancelled). The value is not checked
  /// for being finite or positive; callers decide what they keep.
  static std::optional<double> measure(const std::filesystem::path& path, std::stop_token stop);

  /// Whether FFmpeg can be loaded (it is, on the first call); without it nothing is measured.
  static bool available();
};

}  // namespace brisek
