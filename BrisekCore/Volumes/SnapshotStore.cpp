#include "BrisekCore/Volumes/SnapshotStore.h"

#include <fcntl.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <simdjson.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "BrisekCore/Support/AtomicFile.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/ParallelDeflate.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Support/Processor.h"
#include "BrisekCore/Volumes/FileInfo.h"
#include "BrisekCore/Volumes/SnapshotJsonText.h"

namespace brisek {

namespace {

namespace fs = std::filesystem;

// zlib counts in `uInt`; feed it in pieces well below that.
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

}  // namespace

// ---- Padded buffers ---------------------------------------------------------------------------

namespace {

constexpr std::size_t pageBytes = 4096;
using processor::hugePageBytes;
// From this size on a buffer is a mapping of its own that starts on a huge page boundary and
// asks for huge pages: filling hundreds of megabytes one 4 KiB page fault at a time costs more
// than inflating into them (several times more on virtual machines). A smaller buffer comes
// from the heap, which hands out memory that was in use a moment ago.
constexpr std::size_t largeBytes = std::size_t{4} << 20;

std::size_t roundUp(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

/// The bytes to map for `capacity` bytes and the padding, or none past the address space.
std::optional<std::size_t> mappedFor(std::size_t capacity, std::size_t offset) {
  constexpr std::size_t slack = simdjson::SIMDJSON_PADDING + hugePageBytes + pageBytes;
  if (capacity > std::numeric_limits<std::size_t>::max() - slack - offset) return std::nullopt;
  return offset + roundUp(capacity + simdjson::SIMDJSON_PADDING, pageBytes);
}

}  // namespace

SnapshotStore::PaddedBytes::PaddedBytes(std::size_t capacity) {
  if (capacity < largeBytes) {
    base_ = data_ = static_cast<char*>(::operator new(capacity + simdjson::SIMDJSON_PADDING));
    capacity_ = capacity;
    return;
  }
  // A large buffer gets a huge page's worth of slack in front so that its bytes start on a huge
  // page boundary; the slack is never touched and so costs nothing.
  std::size_t slack = hugePageBytes - pageBytes;
  auto mapped = mappedFor(capacity, slack);
  if (!mapped) throwPosixError(ENOMEM);
  void* base = ::mmap(nullptr, *mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) throwErrno();
  base_ = static_cast<char*>(base);
  mapped_ = *mapped;
  auto address = reinterpret_cast<std::uintptr_t>(base_);
  data_ = reinterpret_cast<char*>(roundUp(address, hugePageBytes));
  capacity_ = capacity;
  preferHugePages();
}

SnapshotStore::PaddedBytes::PaddedBytes(PaddedBytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      givenBack_(std::exchange(other.givenBack_, 0)) {}

SnapshotStore::PaddedBytes& SnapshotStore::PaddedBytes::operator=(PaddedBytes&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    givenBack_ = std::exchange(other.givenBack_, 0);
  }
  return *this;
}

SnapshotStore::PaddedBytes::~PaddedBytes() { release(); }

void SnapshotStore::PaddedBytes::release() noexcept {
  if (mapped_ != 0) {
    ::munmap(base_, mapped_);
  } else {
    ::operator delete(base_);
  }
  base_ = data_ = nullptr;
  mapped_ = size_ = capacity_ = givenBack_ = 0;
}

void SnapshotStore::PaddedBytes::resize(std::size_t size) { size_ = std::min(size, capacity_); }

void SnapshotStore::PaddedBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (mapped_ == 0) {
    PaddedBytes larger(capacity);
    if (capacity_ > 0) std::memcpy(larger.data_, data_, capacity_);
    larger.size_ = size_;
    *this = std::move(larger);
    return;
  }
  std::size_t offset = static_cast<std::size_t>(data_ - base_);
  auto mapped = mappedFor(capacity, offset);
  if (!mapped) throwPosixError(ENOMEM);
  void* base = ::mremap(base_, mapped_, *mapped, MREMAP_MAYMOVE);
  if (base == MAP_FAILED) throwErrno();
  base_ = static_cast<char*>(base);
  mapped_ = *mapped;
  data_ = base_ + offset;
  capacity_ = capacity;
  preferHugePages();
}

void SnapshotStore::PaddedBytes::giveBackFront(std::size_t bytes) noexcept {
  if (mapped_ == 0) return;
  // Whole huge pages at a time: the bytes of a large buffer start on a huge page boundary.
  std::size_t end = std::min(bytes, capacity_) / hugePageBytes * hugePageBytes;
  if (end <= givenBack_) return;
  // Only a hint as well: pages that stay keep their bytes, which nobody reads any more.
  ::madvise(data_ + givenBack_, end - givenBack_, MADV_DONTNEED);
  givenBack_ = end;
}

void SnapshotStore::PaddedBytes::preferHugePages() noexcept {
  processor::adviseHugePages(data_, mapped_ - static_cast<std::size_t>(data_ - base_));
}

// ---- Packing ---------------------------------------------------------------------------------

std::string SnapshotStore::packed(std::string_view bytes) {
  std::string out(magic);
  ParallelDeflate deflater([&out](std::string_view piece) { out.append(piece); });
  deflater.write(bytes);
  deflater.finish();
  return out;
}

namespace {

using PackedLayout = SnapshotStore::PackedLayout;

bool samePiece(const Snapshot::JsonPiece& a, const Snapshot::JsonPiece& b) {
  return a.kind == b.kind && a.ordinal == b.ordinal && a.leadingComma == b.leadingComma;
}

/// For each piece of the new text, the block of `source` that holds its text compressed against
/// the same text before it (none where the piece must be compressed afresh): the piece is
/// unchanged and so are the pieces before it, back as far as the block's dictionary reaches.
std::vector<const PackedLayout::Block*> reusableBlocks(
    const std::vector<Snapshot::JsonPiece>& pieces, const PackedLayout* source,
    std::uint64_t sourceBytes) {
  std::vector<const PackedLayout::Block*> taken(pieces.size(), nullptr);
  if (source == nullptr) return taken;
  using Kind = Snapshot::JsonPiece::Kind;
  std::vector<std::size_t> entries;
  std::vector<std::size_t> lists;
  std::optional<std::size_t> turn;
  constexpr std::size_t none = ~std::size_t{0};
  for (std::size_t at = 0; at < source->blocks.size(); ++at) {
    const Snapshot::JsonPiece& piece = source->blocks[at].piece;
    std::vector<std::size_t>* places = piece.kind == Kind::entries ? &entries
                                       : piece.kind == Kind::lists ? &lists
                                                                   : nullptr;
    if (places != nullptr) {
      if (places->size() <= piece.ordinal) places->resize(piece.ordinal + 1, none);
      (*places)[piece.ordinal] = at;
    } else if (piece.kind == Kind::turn) {
      turn = at;
    }
  }
  auto oldPlace = [&](const Snapshot::JsonPiece& piece) -> std::optional<std::size_t> {
    const std::vector<std::size_t>* places = piece.kind == Kind::entries ? &entries
                                             : piece.kind == Kind::lists ? &lists
                                                                         : nullptr;
    if (places == nullptr) return piece.kind == Kind::turn ? turn : std::nullopt;
    if (piece.ordinal >= places->size() || (*places)[piece.ordinal] == none) return std::nullopt;
    return (*places)[piece.ordinal];
  };
  for (std::size_t at = 0; at < pieces.size(); ++at) {
    if (pieces[at].changed) continue;
    std::optional<std::size_t> old = oldPlace(pieces[at]);
    if (!old) continue;
    const PackedLayout::Block& block = source->blocks[*old];
    if (!samePiece(block.piece, pieces[at]) || block.offset > sourceBytes ||
        block.compressedBytes > sourceBytes - block.offset) {
      continue;
    }
    std::uint64_t needed = block.dictionaryBytes;
    std::size_t here = at;
    std::size_t there = *old;
    bool same = true;
    while (needed > 0 && same) {
      if (here == 0 || there == 0) {
        same = false;
        break;
      }
      --here;
      --there;
      const PackedLayout::Block& before = source->blocks[there];
      same = !pieces[here].changed && samePiece(pieces[here], before.piece);
      needed -= std::min(needed, before.textBytes);
    }
    if (same) taken[at] = &block;
  }
  return taken;
}

/// Reads `bytes` bytes at `offset` of `fd` into `out`. Throws the POSIX error of the read, and
/// EIO when the file ends before.
void readBlock(int fd, std::uint64_t offset, std::uint64_t bytes, std::string& out) {
  out.resize(bytes);
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t got = ::pread(fd, out.data() + done, bytes - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno();
    }
    if (got == 0) throwPosixError(EIO);
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

void SnapshotStore::writePacked(const Snapshot& snapshot,
                                const std::function<void(std::string_view)>& sink,
                                std::stop_token stop) {
  writePacked(snapshot, sink, std::move(stop), nullptr, -1, nullptr);
}

void SnapshotStore::writePacked(const Snapshot& snapshot,
                                const std::function<void(std::string_view)>& sink,
                                std::stop_token stop, const PackedLayout* source, int sourceFd,
                                PackedLayout* layout) {
  sink(magic);
  // A scan's result waits for this: the fastest compressor, whose files are about a fifth
  // larger than zlib's at level 6 (packing and compaction use that).
  ParallelDeflate deflater(sink, ParallelDeflate::fastest);
  std::size_t count = snapshot.jsonPieceCount();
  if (count <= 5) {
    // A small snapshot (a card's source, say): one text, compressed on this thread.
    deflater.write(snapshot.toJson());
    deflater.finish();
    return;
  }
  std::vector<Snapshot::JsonPiece> pieces = snapshot.jsonPieces();
  std::uint64_t sourceBytes = source != nullptr ? source->bytes : 0;
  std::vector<const PackedLayout::Block*> taken = reusableBlocks(pieces, source, sourceBytes);

  if (layout != nullptr) {
    layout->blocks.clear();
    layout->blocks.reserve(count);
    // Every piece is a block of its own, in order; the stream's empty final block follows.
    deflater.observeBlocks([layout, &pieces, &taken](const ParallelDeflate::BlockReport& report) {
      std::size_t at = layout->blocks.size();
      std::uint64_t offset = magic.size();
      if (at > 0) offset = layout->blocks.back().offset + layout->blocks.back().compressedBytes;
      if (at >= pieces.size()) return;
      PackedLayout::Block block;
      block.piece = pieces[at];
      block.textBytes = taken[at] ? taken[at]->textBytes : report.textBytes;
      block.dictionaryBytes = taken[at] ? taken[at]->dictionaryBytes : report.dictionaryBytes;
      block.offset = offset;
      block.compressedBytes = report.compressedBytes;
      block.copied = report.added;
      layout->blocks.push_back(block);
    });
  }
  // Each piece of the JSON is made and compressed on a worker, side by side with the others, or
  // read from the source; the pieces in flight bound the memory.
  for (std::size_t piece = 0; piece < count; ++piece) {
    checkCancellation(stop);
    if (const PackedLayout::Block* block = taken[piece]) {
      deflater.produceCompressed([sourceFd, block](std::string& compressed) {
        readBlock(sourceFd, block->offset, block->compressedBytes, compressed);
      });
    } else {
      deflater.produce([&snapshot, piece](std::string& text) { snapshot.writeJsonPiece(piece, text); });
    }
  }
  deflater.finish();
}

void SnapshotStore::writeFile(const Snapshot& snapshot, const fs::path& path,
                              std::stop_token stop) {
  checkCancellation(stop);
  files::AtomicFile file(path);
  writePacked(snapshot, [&file](std::string_view bytes) { file.write(bytes); }, stop);
  file.commit();
}

// ---- Reading and inflating -------------------------------------------------------------------

SnapshotStore::PaddedBytes SnapshotStore::readFile(const fs::path& path, std::size_t maxBytes) {
  return readFrom(files::openRegularFile(path).get(), maxBytes);
}

SnapshotStore::PaddedBytes SnapshotStore::readFrom(int fd, std::size_t maxBytes) {
  PaddedBytes out;
  std::size_t used = files::readBoundedInto(fd, maxBytes, [&out](std::size_t bytes) {
    out.reserve(bytes);
    return out.data();
  });
  out.resize(used);
  return out;
}

void SnapshotStore::inflateTo(std::string_view compressed, std::size_t maxBytes,
                              const std::function<void(std::string_view)>& sink) {
  inflateInPieces(compressed, maxBytes, [&sink](const char* bytes, std::size_t count) {
    sink(std::string_view(bytes, count));
  });
}

SnapshotStore::PaddedBytes SnapshotStore::inflated(std::string_view compressed, std::size_t maxBytes) {
  // The stream has no length field. Room for the whole ceiling is reserved at once, which costs
  // address space only, and the stream is inflated into it in one pass; the pages past the text
  // are never touched. Past the ceiling the inflater stops as soon as the room is full.
  struct Decompressor {
    libdeflate_decompressor* handle = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(handle); }
  } decompressor;
  if (decompressor.handle == nullptr) throw InflateError("the decompressor could not start");
  std::size_t consumed = 0;
  std::size_t produced = 0;
  auto inflateInto = [&](PaddedBytes& out, std::size_t room) {
    return libdeflate_deflate_decompress_ex(decompressor.handle, compressed.data(), compressed.size(),
                                            out.data(), room, &consumed, &produced);
  };

  // A small stream (most snapshots of cards' sources) is first inflated into a heap buffer of
  // a generous guess: in the rare case where the guess falls short, inflating such a stream
  // again costs less than a fresh mapping's page faults.
  PaddedBytes out;
  libdeflate_result result = LIBDEFLATE_INSUFFICIENT_SPACE;
  std::size_t guess = std::min(maxBytes, std::max(compressed.size() * 32, std::size_t{64} << 10));
  if (guess < largeBytes) {
    out = PaddedBytes(guess);
    result = inflateInto(out, guess);
  }
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE && (guess >= largeBytes || guess < maxBytes)) {
    try {
      out = PaddedBytes(maxBytes);
    } catch (const std::system_error&) {
      // No room to reserve (a strict overcommit policy or an address space limit): inflate
      // twice, the first pass only measuring through a small piece, the second filling a buffer
      // of the exact size.
      out = PaddedBytes();
      std::size_t size = inflateInPieces(compressed, maxBytes, [](const char*, std::size_t) {});
      PaddedBytes exact(size);
      inflateInPieces(compressed, maxBytes, [&exact](const char* bytes, std::size_t count) {
        std::memcpy(exact.data() + exact.size(), bytes, count);
        exact.resize(exact.size() + count);
      });
      return exact;
    }
    result = inflateInto(out, maxBytes);
  }
  if (result == LIBDEFLATE_SUCCESS) {
    if (consumed != compressed.size()) {
      throw InflateError("the compressed snapshot is followed by other bytes");
    }
    out.resize(produced);
    return out;
  }
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
    throw InflateError("the snapshot inflates past its size limit");
  }
  // Damaged or truncated: zlib names the fault; running it costs nothing on the good road.
  out = PaddedBytes();
  inflateInPieces(compressed, maxBytes, [](const char*, std::size_t) {});
  throw InflateError("the compressed snapshot is damaged (invalid stream)");
}

namespace {

/// The inflated text of a compressed snapshot, given back to the system as the decoder reads
/// it: the snapshot it makes (about half its size) then takes pages that were in use a moment
/// ago instead of fresh ones, which cost far more to hand out, and the load's peak memory is
/// lower by as much. Made again from the stream should the decoder need the whole text again.
///
/// A large stream is inflated on a thread of its own, piece after piece into the room of the
/// whole ceiling, while the decoder scans the text as it arrives: inflating is the one part of a
/// load that cannot be shared out, and the scan then costs nothing beside it. ISA-L inflates the
/// stream there, as fast as libdeflate does whole and in pieces besides. Only a stream it
/// inflates whole and exactly is taken from it; anything else (a damaged, truncated or too long
/// stream, bytes after it) is inflated again as a small stream is, which gives the text or the
/// error that the load always gave.
class InflatedText final : public snapshot_json::ConsumableText {
 public:
  InflatedText(std::string_view compressed, std::size_t maxJsonBytes)
      : compressed_(compressed),
        maxBytes_(SnapshotStore::inflationLimit(compressed.size(), maxJsonBytes)) {
    if (compressed.size() >= SnapshotStore::inflatedBesideDecoding && startMaking()) return;
    json_ = SnapshotStore::inflated(compressed_, maxBytes_);
  }
  ~InflatedText() override {
    if (maker_.joinable()) {
      abandoned_.store(true, std::memory_order_relaxed);
      maker_.join();
    }
  }
  InflatedText(const InflatedText&) = delete;
  InflatedText& operator=(const InflatedText&) = delete;

  char* data() const override { return json_.data(); }
  std::size_t size() const override { return json_.size(); }
  void consumed(std::size_t bytes) override { json_.giveBackFront(bytes); }
  void remake() override { json_ = SnapshotStore::inflated(compressed_, maxBytes_); }

  bool arriving() const override { return maker_.joinable(); }
  std::size_t awaitBytes(std::size_t bytes) override {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    while ((state & endedBit) == 0 && (state & ~endedBit) < bytes) {
      state_.wait(state, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
    }
    return static_cast<std::size_t>(state & ~endedBit);
  }
  bool awaitWhole() override {
    if (!maker_.joinable()) return true;
    maker_.join();
    std::size_t made = static_cast<std::size_t>(state_.load(std::memory_order_acquire) & ~endedBit);
    if (!whole_) {
      json_ = SnapshotStore::inflated(compressed_, maxBytes_);
      return false;
    }
    json_.resize(made);
    return true;
  }

 private:
  /// How much of the text is made (the low bits) and whether the making ended (the top bit).
  static constexpr std::uint64_t endedBit = std::uint64_t{1} << 63;
  /// The text made before the decoder hears of it.
  static constexpr std::size_t piece = std::size_t{1} << 20;

  bool startMaking() {
    try {
      json_ = SnapshotStore::PaddedBytes(maxBytes_);
      stream_ = std::make_unique<inflate_state>();
      maker_ = std::thread([this] { make(); });
      return true;
    } catch (const std::system_error&) {
      // No room to reserve, or no thread: the stream is inflated whole on this thread.
      json_ = SnapshotStore::PaddedBytes();
      return false;
    }
  }

  void publish(std::uint64_t state) {
    state_.store(state, std::memory_order_release);
    state_.notify_all();
  }

  void make() noexcept {
    inflate_state* stream = stream_.get();
    isal_inflate_init(stream);
    stream->crc_flag = ISAL_DEFLATE;
    auto* out = reinterpret_cast<std::uint8_t*>(json_.data());
    std::size_t fed = 0;
    std::size_t made = 0;
    while (!abandoned_.load(std::memory_order_relaxed)) {
      if (stream->avail_in == 0 && fed < compressed_.size()) {
        std::size_t in = std::min(compressed_.size() - fed, zlibPiece);
        stream->next_in =
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(compressed_.data() + fed));
        stream->avail_in = static_cast<std::uint32_t>(in);
        fed += in;
      }
      stream->next_out = out + made;
      stream->avail_out = static_cast<std::uint32_t>(std::min(piece, maxBytes_ - made));
      int result = isal_inflate(stream);
      made = static_cast<std::size_t>(stream->next_out - out);
      if (result != ISAL_DECOMP_OK) break;
      if (stream->block_state == ISAL_BLOCK_FINISH) {
        // Whole bytes left in the inflater's bit buffer were read ahead past the stream's end.
        whole_ = fed == compressed_.size() && stream->avail_in == 0 &&
                 stream->read_in_length < 8;
        break;
      }
      if (made == maxBytes_) break;
      if (stream->avail_in == 0 && fed == compressed_.size() && stream->avail_out != 0) break;
      publish(made);
    }
    publish(made | endedBit);
  }

  std::string_view compressed_;
  std::size_t maxBytes_;
  SnapshotStore::PaddedBytes json_;
  std::unique_ptr<inflate_state> stream_;
  std::thread maker_;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<bool> abandoned_{false};
  /// Whether the maker inflated the whole stream exactly; read after it is joined.
  bool whole_ = false;
};

}  // namespace

Snapshot SnapshotStore::decodeFile(std::string_view bytes, std::size_t maxJsonBytes,
                                   const snapshot_json::Options& decoding) {
  if (hasMagic(bytes)) {
    InflatedText json(bytes.substr(magic.size()), maxJsonBytes);
    return snapshot_json::decodeConsumable(json, decoding);
  }
  return snapshot_json::decode(std::string(bytes), decoding);
}

namespace {

Snapshot decodeRead(const SnapshotStore::PaddedBytes& data, std::size_t maxJsonBytes,
                    const snapshot_json::Options& decoding) {
  if (hasMagic(data.view())) {
    InflatedText json(data.view().substr(SnapshotStore::magic.size()), maxJsonBytes);
    return snapshot_json::decodeConsumable(json, decoding);
  }
  return snapshot_json::decodePadded(data.data(), data.size(), decoding);
}

}  // namespace

std::optional<Snapshot> SnapshotStore::load(const Uuid& key, const fs::path& folder,
                                            std::size_t maxJsonBytes,
                                            const snapshot_json::Options& decoding) {
  PaddedBytes data;
  try {
    data = readFile(fileFor(key, folder), maxJsonBytes);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  return decodeRead(data, maxJsonBytes, decoding);
}

Snapshot SnapshotStore::loadFile(const fs::path& path, std::size_t maxJsonBytes,
                                 const snapshot_json::Options& decoding) {
  return decodeRead(readFile(path, maxJsonBytes), maxJsonBytes, decoding);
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
  return stage(snapshot, folder, std::move(stop), nullptr, nullptr);
}

namespace {

/// An open descriptor of `source`'s file when the file is still the one its layout describes.
UniqueFd openSource(const SnapshotStore::PackedSource& source) {
  if (!source.layout || source.layout->blocks.empty()) return {};
  UniqueFd fd;
  try {
    fd = files::openRegularFile(source.file);
  } catch (...) {
    return {};  // gone or unreadable: everything is compressed afresh
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  const PackedLayout& layout = *source.layout;
  bool same = static_cast<std::uint64_t>(info.st_dev) == layout.device &&
              static_cast<std::uint64_t>(info.st_ino) == layout.inode &&
              static_cast<std::uint64_t>(info.st_size) == layout.bytes &&
              info.st_mtim.tv_sec == layout.modifiedSeconds &&
              info.st_mtim.tv_nsec == layout.modifiedNanos;
  if (!same) return {};
  return fd;
}

}  // namespace

fs::path SnapshotStore::stage(const Snapshot& snapshot, const fs::path& folder,
                              std::stop_token stop, const PackedSource* source,
                              std::shared_ptr<const PackedLayout>* written) {
  checkCancellation(stop);
  fs::create_directories(folder);
  UniqueFd from;
  if (source != nullptr) from = openSource(*source);
  const PackedLayout* usable = from.get() >= 0 ? source->layout.get() : nullptr;
  auto layout = written != nullptr ? std::make_shared<PackedLayout>() : nullptr;
  // Encoded, compressed and written as a stream: the JSON of a large snapshot (hundreds of
  // megabytes) and its compressed form never lie in memory whole.
  fs::path staged = folder / (std::string(files::pendingPrefix) + Uuid::random().text());
  {
    checkCancellation(stop);
    files::AtomicFile file(staged);
    writePacked(
        snapshot, [&file](std::string_view bytes) { file.write(bytes); }, stop, usable, from.get(),
        layout.get());
    file.commit();
  }
  if (layout && !layout->blocks.empty()) {
    // Publishing renames the file, which keeps all of this.
    struct stat info {};
    if (::stat(staged.c_str(), &info) == 0) {
      layout->device = static_cast<std::uint64_t>(info.st_dev);
      layout->inode = static_cast<std::uint64_t>(info.st_ino);
      layout->bytes = static_cast<std::uint64_t>(info.st_size);
      layout->modifiedSeconds = info.st_mtim.tv_sec;
      layout->modifiedNanos = info.st_mtim.tv_nsec;
      *written = std::move(layout);
    }
  }
  return staged;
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
  files::removeStalePending(folder);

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
