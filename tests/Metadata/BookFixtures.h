#pragma once

// Book files made by the tests: ZIP archives (stored or deflated members, UTF-8 names), small
// JPEG images, and plain files.

#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "BrisekCore/Imaging/PosterImage.h"

namespace brisek::test {

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A black JPEG of the given size, encoded by libvips.
inline std::string jpegImage(int width, int height) {
  (void)PosterImage::Source::fromBytes("x");  // starts libvips the way the engine does
  VipsImage* black = nullptr;
  vips_black(&black, width, height, "bands", 3, nullptr);
  void* buffer = nullptr;
  std::size_t length = 0;
  vips_jpegsave_buffer(black, &buffer, &length, nullptr);
  g_object_unref(black);
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

/// A ZIP archive written member by member.
class ZipBuilder {
 public:
  /// Adds a member; `deflated` compresses it with raw DEFLATE, else it is stored.
  ZipBuilder& add(const std::string& name, const std::string& data, bool deflated = false) {
    std::string body = data;
    std::uint16_t method = 0;
    if (deflated) {
      method = 8;
      z_stream stream{};
      deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      body.resize(deflateBound(&stream, data.size()));
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      stream.avail_in = static_cast<uInt>(data.size());
      stream.next_out = reinterpret_cast<Bytef*>(body.data());
      stream.avail_out = static_cast<uInt>(body.size());
      deflate(&stream, Z_FINISH);
      body.resize(stream.total_out);
      deflateEnd(&stream);
    }
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::uint32_t offset = static_cast<std::uint32_t>(bytes_.size());
    // Local header: signature, version, flags (bit 11: UTF-8 name), method, time, date, crc,
    // sizes, name length, extra length.
    put32(bytes_, 0x04034b50);
    put16(bytes_, 20);
    put16(bytes_, 0x0800);
    put16(bytes_, method);
    put16(bytes_, 0);
    put16(bytes_, 0x21);
    put32(bytes_, crc);
    put32(bytes_, static_cast<std::uint32_t>(body.size()));
    put32(bytes_, static_cast<std::uint32_t>(data.size()));
    put16(bytes_, static_cast<std::uint16_t>(name.size()));
    put16(bytes_, 0);
    bytes_ += name;
    bytes_ += body;

    put32(central_, 0x02014b50);
    put16(central_, 0x031E);
    put16(central_, 20);
    put16(central_, 0x0800);
    put16(central_, method);
    put16(central_, 0);
    put16(central_, 0x21);
    put32(central_, crc);
    put32(central_, static_cast<std::uint32_t>(body.size()));
    put32(central_, static_cast<std::uint32_t>(data.size()));
    put16(central_, static_cast<std::uint16_t>(name.size()));
    put16(central_, 0);
    put16(central_, 0);
    put16(central_, 0);
    put16(central_, 0);
    put32(central_, 0100644u << 16);
    put32(central_, offset);
    central_ += name;
    ++count_;
    return *this;
  }

  std::string bytes() const {
    std::string out = bytes_;
    std::uint32_t start = static_cast<std::uint32_t>(out.size());
    out += central_;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count_);
    put16(out, count_);
    put32(out, static_cast<std::uint32_t>(central_.size()));
    put32(out, start);
    put16(out, 0);
    return out;
  }

  void write(const std::filesystem::path& path) const { writeBytes(path, bytes()); }

 private:
  static void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }

  std::string bytes_;
  std::string central_;
  std::uint16_t count_ = 0;
};

}  // namespace brisek::test
