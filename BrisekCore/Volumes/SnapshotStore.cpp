#include "BrisekCore/Volumes/SnapshotStore.h"

#include <simdjson.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Volumes/FileInfo.h"

namespace brisek {

namespace {

namespace fs = std::filesystem;

// Level 5 compresses within a few percent of level 6 at a clearly better speed on snapshot JSON.
constexpr int compressionLevel = 5;
// zlib counts in `uInt`; feed and drain it in pieces well below that.
constexpr std::size_t zlibPiece = std::size_t{1} << 30;

bool hasMagic(std::string_view bytes) {
  return bytes.size() >= SnapshotStore::magic.size() &&
         bytes.substr(0, SnapshotStore::magic.size()) == SnapshotStore::magic;
}

/// Whether `name` is a key file name: a UUID text (either case) followed by ".json".
bool isKeyFileName(const std::string& name) {
  constexpr std::string_view extension = ".json";
  if (name.size() <= extension.size()) return false;
  if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return false;
  return Uuid::parse(std::string_view(name).substr(0, name.size() - extension.size())).has_value();
}

void removeQuietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace

std::mutex& SnapshotStore::publishingLock() {
  static std::mutex* lock = new std::mutex;  // never released: staging may outlive statics
  return *lock;
}

fs::path SnapshotStore::fileFor(const Uuid& key, const fs::path& folder) {
  return folder / (key.text() + ".json");
}

bool SnapshotStore::exists(const Uuid& key, const fs::path& folder) noexcept {
  try {
    struct stat info {};
    return ::lstat(fileFor(key, folder).c_str(), &info) == 0;
  } catch (...) {
    return false;
  }
}

std::string SnapshotStore::packed(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, compressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("the compressor could not start");
  }
  // Snapshot JSON shrinks about tenfold: start near that and grow by half when it does not. A
  // buffer of the worst-case bound would be as large as the text, and filling its pages costs
  // more than the rare growth.
  std::string out(magic);
  std::size_t bound = deflateBound(&stream, static_cast<uLong>(bytes.size()));
  out.resize(magic.size() + std::min(bound, bytes.size() / 8 + 4096));
  std::size_t produced = magic.size();
  std::size_t consumed = 0;
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    std::size_t in = std::min(bytes.size() - consumed, zlibPiece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
    stream.avail_in = static_cast<uInt>(in);
    if (out.size() == produced) out.resize(out.size() + (out.size() >> 1) + 4096);
    std::size_t room = std::min(out.size() - produced, zlibPiece);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    bool last = consumed + in == bytes.size();
    result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += in - stream.avail_in;
    produced += room - stream.avail_out;
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      deflateEnd(&stream);
      throw std::runtime_error("the compressor failed");
    }
  }
  deflateEnd(&stream);
  out.resize(produced);
  return out;
}

namespace {

/// Runs the raw DEFLATE stream `compressed` through a small scratch piece, handing every piece
/// of output to `sink`, and returns the size of the whole output. Throws `InflateError` for a
/// damaged or truncated stream, one followed by other bytes, and one whose output passes
/// `maxBytes` (as soon as it does, so a hostile stream never costs more than the piece).
template <class Sink>
std::size_t inflateInPieces(std::string_view compressed, std::size_t maxBytes, Sink&& sink) {
  using InflateError = SnapshotStore::InflateError;
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw InflateError("the decompressor could not start");
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};

  constexpr std::size_t pieceSize = std::size_t{256} << 10;
  std::unique_ptr<unsigned char[]> piece(new unsigned char[pieceSize]);
  std::size_t produced = 0;
  std::size_t consumed = 0;
  while (true) {
    std::size_t in = std::min(compressed.size() - consumed, zlibPiece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + consumed));
    stream.avail_in = static_cast<uInt>(in);
    stream.next_out = piece.get();
    stream.avail_out = static_cast<uInt>(pieceSize);
    int result = inflate(&stream, Z_NO_FLUSH);
    consumed += in - stream.avail_in;
    std::size_t got = pieceSize - stream.avail_out;
    produced += got;
    if (produced > maxBytes) throw InflateError("the snapshot inflates past its size limit");
    sink(reinterpret_cast<const char*>(piece.get()), got);
    if (result == Z_STREAM_END) break;
    if (result == Z_OK) continue;
    // With a whole empty piece to fill, no progress means the input ran out.
    if (result == Z_BUF_ERROR) throw InflateError("the compressed snapshot is truncated");
    throw InflateError(std::string("the compressed snapshot is damaged (") +
                       (stream.msg ? stream.msg : "unknown error") + ")");
  }
  if (consumed != compressed.size()) {
    throw InflateError("the compressed snapshot is followed by other bytes");
  }
  return produced;
}

/// Asks the kernel to back the whole 2 MiB pages of a large buffer with huge pages where it
/// can. Filling hundreds of megabytes one 4 KiB page fault at a time costs more than inflating
/// into them (several times more on virtual machines). Only a hint: a refusal changes nothing.
void preferHugePages(char* data, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  if (size < 8 * huge) return;
  std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

std::string SnapshotStore::inflated(std::string_view compressed, std::size_t maxBytes) {
  // The stream has no length field, and growing a buffer of hundreds of megabytes while
  // inflating costs more (copies, page faults, and a peak of two and a half times the text) than
  // inflating twice: the first pass only measures, through a piece that stays in the cache, and
  // checks the stream whole before anything large is allocated; the second fills one buffer of
  // the exact size, with room for the JSON parser's padding.
  std::size_t size = inflateInPieces(compressed, maxBytes, [](const char*, std::size_t) {});
  std::string out;
  out.reserve(size + simdjson::SIMDJSON_PADDING);
  preferHugePages(out.data(), out.capacity());
  inflateInPieces(compressed, maxBytes,
                  [&out](const char* bytes, std::size_t count) { out.append(bytes, count); });
  return out;
}

Snapshot SnapshotStore::decodeFile(std::string_view bytes, std::size_t maxJsonBytes) {
  if (hasMagic(bytes)) return Snapshot::fromJson(inflated(bytes.substr(magic.size()), maxJsonBytes));
  return Snapshot::fromJson(std::string(bytes));
}

std::optional<Snapshot> SnapshotStore::load(const Uuid& key, const fs::path& folder,
                                            std::size_t maxJsonBytes) {
  std::string data;
  try {
    data = files::readBounded(fileFor(key, folder), maxJsonBytes);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  if (hasMagic(data)) {
    std::string json = inflated(std::string_view(data).substr(magic.size()), maxJsonBytes);
    std::string().swap(data);
    return Snapshot::fromJson(std::move(json));
  }
  return Snapshot::fromJson(std::move(data));
}

namespace {

fs::path stageBytes(std::string_view bytes, const fs::path& folder, const std::stop_token& stop) {
  checkCancellation(stop);
  fs::path staged = folder / (std::string(files::pendingPrefix) + Uuid::random().text());
  try {
    files::writeAtomically(staged, bytes);
  } catch (...) {
    removeQuietly(staged);
    throw;
  }
  return staged;
}

void install(const fs::path& staged, const fs::path& target) {
  if (::rename(staged.c_str(), target.c_str()) != 0) throwErrno();
}

}  // namespace

fs::path SnapshotStore::stage(const Snapshot& snapshot, const fs::path& folder,
                              std::stop_token stop) {
  checkCancellation(stop);
  fs::create_directories(folder);
  std::string packedBytes;
  {
    std::string json = snapshot.toJson();
    packedBytes = packed(json);
  }
  return stageBytes(packedBytes, folder, stop);
}

void SnapshotStore::publish(const fs::path& staged, const Uuid& key, const fs::path& folder) {
  std::lock_guard lock(publishingLock());
  install(staged, fileFor(key, folder));
}

void SnapshotStore::discard(const Uuid& key, const fs::path& folder) noexcept {
  try {
    std::lock_guard lock(publishingLock());
    removeQuietly(fileFor(key, folder));
  } catch (...) {
  }
}

SnapshotStore::Compaction SnapshotStore::compactExisting(const fs::path& folder,
                                                         std::stop_token stop) {
  return compactExisting(folder, std::move(stop), {});
}

SnapshotStore::Compaction SnapshotStore::compactExisting(
    const fs::path& folder, std::stop_token stop,
    const std::function<void(const fs::path&)>& afterStaging) {
  Compaction counts;
  struct stat folderInfo {};
  if (::lstat(folder.c_str(), &folderInfo) != 0 && errno == ENOENT) return counts;

  for (const auto& item : fs::directory_iterator(folder)) {
    fs::path path = item.path();
    if (!isKeyFileName(path.filename().native())) continue;
    checkCancellation(stop);
    fs::path staged;
    try {
      FileInfo before(path);
      auto signature = before.isRegularFile() ? before.signature() : std::nullopt;
      if (!signature) continue;
      std::string bytes = files::readBounded(path, defaultMaxJsonBytes);
      if (hasMagic(bytes)) continue;
      std::string compact = packed(bytes);
      if (compact.size() >= bytes.size()) continue;
      staged = stageBytes(compact, folder, stop);
      if (afterStaging) afterStaging(path);
      {
        std::lock_guard lock(publishingLock());
        FileInfo now(path);
        auto current = now.isRegularFile() ? now.signature() : std::nullopt;
        if (!current || *current != *signature) {
          // Replaced or rewritten meanwhile: the newer file stays as it is.
          ++counts.skipped;
          removeQuietly(staged);
          continue;
        }
        install(staged, path);
      }
      staged.clear();
      ++counts.files;
      counts.savedBytes += static_cast<std::int64_t>(bytes.size()) -
                           static_cast<std::int64_t>(compact.size());
    } catch (const CancellationError&) {
      if (!staged.empty()) removeQuietly(staged);
      throw;
    } catch (...) {
      if (!staged.empty()) removeQuietly(staged);
      ++counts.skipped;
    }
  }
  return counts;
}

}  // namespace brisek
