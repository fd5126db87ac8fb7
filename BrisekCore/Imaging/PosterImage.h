#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekCore/Volumes/MountedVolume.h"

namespace brisek {

/// Turns an image into the one stored form of a poster: a JPEG of one image, upright (the
/// orientation tag applied to the pixels), its longer side at most 800 pixels (never enlarged),
/// sRGB without transparency, at quality 87. Also finds and prepares a folder's own cover image.
///
/// Images come from disks and from the network, so they are untrusted: libvips' untrusted
/// loaders are blocked, the pixel count that a header declares is checked before anything is
/// decoded, files are read with read(2) under a byte cap, and the reduction is asked of the
/// decoder (shrink-on-load) rather than done on a fully decoded image.
///
/// No state of its own; every member may run on any thread, several at once. The results are
/// the bytes of a complete JPEG file, owned by the caller.
struct PosterImage {
  PosterImage() = delete;

  /// The longest side of a prepared poster.
  static constexpr int maxSide = 800;
  /// JPEG quality of a prepared poster (0.87 on a scale of 0 to 1).
  static constexpr int quality = 87;
  /// The most pixels an image may declare for its first frame; larger ones are refused before
  /// decoding (a PNG of a few hundred bytes can declare 100,000 × 100,000 pixels).
  static constexpr std::int64_t maxPixels = 150'000'000;
  /// The most bytes read from an image file.
  static constexpr std::size_t maxFileBytes = 256 * 1024 * 1024;

  /// An opened image container: its bytes and the size of its first image as the header
  /// declares it. Making one reads only the header; nothing is decoded.
  class Source {
   public:
    /// The container over `bytes`, or nothing when they hold no image format that an allowed
    /// loader recognises or its header cannot be read.
    static std::optional<Source> fromBytes(std::string bytes);
    /// The same for a file, read whole with read(2) (at most `maxFileBytes`); nothing when it is
    /// no regular file or cannot be read.
    static std::optional<Source> fromFile(const std::filesystem::path& file);

    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& bytes() const { return *bytes_; }

   private:
    Source(std::shared_ptr<const std::string> bytes, int width, int height)
        : bytes_(std::move(bytes)), width_(width), height_(height) {}
    std::shared_ptr<const std::string> bytes_;
    int width_ = 0;
    int height_ = 0;
  };

  /// The stored form of the image in `file`. Throws `BrisekError::invalidPoster()` when the file
  /// cannot be read, holds no image, cannot be decoded or is too large.
  static std::string prepare(const std::filesystem::path& file);
  /// The same for image bytes in memory.
  static std::string prepareBytes(std::string bytes);
  /// The common body: decodes the first image of `source` at reduced size and encodes it.
  /// Throws `BrisekError::invalidPoster()`; never returns partial bytes.
  static std::string prepare(const Source& source);

  /// The stored form of the cover image of the folder at the relative `path` on `volume` ("" is
  /// the root): the first name, in lower-cased plain order, whose base name is "cover" in any
  /// letter case with a non-empty extension, that is a regular file on the volume and prepares.
  /// Nothing when the folder cannot be resolved or listed or no candidate prepares. Never throws
  /// (except std::bad_alloc).
  static std::optional<std::string> folderCover(const MountedVolume& volume,
                                                std::string_view path);
};

}  // namespace brisek
