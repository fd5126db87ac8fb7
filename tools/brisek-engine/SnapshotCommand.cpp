// The snapshot command: packs, unpacks, describes and queries snapshot files (either form), as
// written by "scan --save" or found in a library's "Snapshots" folder, and compacts a folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <vector>

#include "BrisekCore/Support/AtomicFile.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/ParallelDeflate.h"
#include "BrisekCore/Support/Posix.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "Command.h"

namespace brisek::tool {

namespace {

// Reads the file up to the store's JSON limit and leaves telling the two forms apart to
// decodeFile. The stat subcommand does these two steps itself because it also needs the raw bytes.
Snapshot readSnapshot(const std::string& path) {
  return SnapshotStore::decodeFile(files::readBounded(path, SnapshotStore::defaultMaxJsonBytes));
}

/// Compresses the snapshot file `in` into the compressed form at `out` as a stream, on every
/// core: a plain file byte for byte (as compaction does; nothing is decoded), a compressed one
/// inflated and compressed again. Memory is bounded by the compressor's blocks, not by the file.
void pack(const std::string& in, const std::string& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then refuses it with EINVAL.
  UniqueFd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throwErrno();
  struct stat facts;
  if (::fstat(fd.get(), &facts) != 0) throwErrno();
  if (!S_ISREG(facts.st_mode)) throwPosixError(EINVAL);
  std::string head(SnapshotStore::magic.size(), '\0');
  std::size_t headBytes = 0;
  // One read may return fewer bytes than asked for, so the head is gathered in a loop until it is
  // full or the file ends.
  while (headBytes < head.size()) {
    ssize_t count = ::read(fd.get(), head.data() + headBytes, head.size() - headBytes);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throwErrno();
    if (count == 0) break;
    headBytes += static_cast<std::size_t>(count);
  }
  // A file shorter than the magic leaves a short head, which cannot equal the magic and so is
  // packed as plain text.
  head.resize(headBytes);

  // The output is opened only once the input has proved readable. It must be declared before the
  // deflater, whose callback refers to it, so that it is destroyed after it.
  files::AtomicFile file(out);
  file.write(SnapshotStore::magic);
  ParallelDeflate deflater([&file](std::string_view bytes) { file.write(bytes); });
  // The descriptor now stands just past the magic, so in the compressed case the rest of the file
  // is the bare stream that inflateTo is given.
  if (head == SnapshotStore::magic) {
    // Compressed already: its stream is small beside its text.
    std::string compressed = files::readBounded(fd.get(), SnapshotStore::defaultMaxJsonBytes);
    SnapshotStore::inflateTo(compressed, SnapshotStore::defaultMaxJsonBytes,
                             [&deflater](std::string_view piece) { deflater.write(piece); });
  } else {
    // These bytes have already been consumed from the descriptor; without this write the packed
    // text would lack its beginning.
    deflater.write(head);
    std::vector<char> buffer(std::size_t{1} << 20);
    std::size_t total = head.size();
    while (true) {
      ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throwErrno();
      if (count == 0) break;
      // The total includes the head and is checked before the piece is written, so a file of
      // exactly the limit passes and one byte more fails with EFBIG.
      total += static_cast<std::size_t>(count);
      if (total > SnapshotStore::defaultMaxJsonBytes) throwPosixError(EFBIG);
      deflater.write(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
  }
  // Finishing hands the last compressed bytes to the file, so it has to come before the commit; an
  // exception on the way here skips the commit.
  deflater.finish();
  file.commit();
}

// Parses a whole decimal argument. stoll stops at the first foreign character, so "12x" yields 12
// with 2 of 3 characters used and is refused; text without digits and values out of range throw
// kinds of logic_error and end in the same usage error. Negative numbers pass.
std::int64_t number(const std::string& text) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(text, &used);
    if (used != text.size()) throw UsageError{"not a number: " + text};
    return value;
  } catch (const std::logic_error&) {
    throw UsageError{"not a number: " + text};
  }
}

/// Splits the arguments into plain ones and the flag --hide-service.
std::vector<std::string> plainArguments(const std::vector<std::string>& arguments, bool& hide) {
  std::vector<std::string> plain;
  // Index 0 is the subcommand itself. The flag may stand anywhere after it, and `hide` is only
  // ever set, so the caller must start it at false.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--hide-service") {
      hide = true;
    } else {
      plain.push_back(arguments[i]);
    }
  }
  return plain;
}

int snapshotCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw UsageError{"a subcommand is needed"};
  const std::string& action = arguments[0];
  bool hide = false;
  auto args = plainArguments(arguments, hide);
  // Counts the arguments left after the flag is taken out: "search FILE TEXT 10 --hide-service"
  // has three, giving offset 10 and the default limit 50.
  auto need = [&](std::size_t least, std::size_t most) {
    if (args.size() < least || args.size() > most) throw UsageError{"wrong arguments for " + action};
  };

  if (action == "pack") {
    need(2, 2);
    pack(args[0], args[1]);
    return 0;
  }
  if (action == "unpack") {
    need(2, 2);
    // Unlike pack, this decodes the snapshot and writes it anew, so the text is that of toJson and
    // a file that cannot be decoded produces no output.
    files::writeAtomically(args[1], readSnapshot(args[0]).toJson());
    return 0;
  }
  if (action == "stat") {
    need(1, 1);
    // The measured time covers both reading the file and decoding it.
    auto start = std::chrono::steady_clock::now();
    std::string bytes = files::readBounded(args[0], SnapshotStore::defaultMaxJsonBytes);
    Snapshot snapshot = SnapshotStore::decodeFile(bytes);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    nlohmann::ordered_json out;
    out["fileBytes"] = bytes.size();
    out["compressed"] = bytes.starts_with(SnapshotStore::magic);
    out["loadSeconds"] = seconds;
    out["entryCount"] = snapshot.entryCount();
    out["childrenLists"] = snapshot.childrenListCount();
    // Null means the snapshot carries no such list, which differs from a list with 0 paths.
    if (snapshot.unreadablePaths) {
      out["unreadablePaths"] = snapshot.unreadablePaths->size();
    } else {
      out["unreadablePaths"] = nullptr;
    }
    // The encoder returns text; parsing it again nests the root as an object instead of a quoted
    // string.
    out["root"] = json::parse(json::encodeText(snapshot.root));
    if (snapshot.changes) out["changes"] = json::parse(json::encodeText(*snapshot.changes));
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (action == "search") {
    need(2, 4);
    Snapshot snapshot = readSnapshot(args[0]);
    auto page = snapshot.search(args[1], args.size() > 2 ? number(args[2]) : 0,
                                args.size() > 3 ? number(args[3]) : 50, hide, {});
    std::cout << json::encodeText(page) << "\n";
    return 0;
  }
  if (action == "page") {
    need(2, 4);
    Snapshot snapshot = readSnapshot(args[0]);
    auto page = snapshot.page(args[1], args.size() > 2 ? number(args[2]) : 0,
                              args.size() > 3 ? number(args[3]) : 50, hide, {});
    std::cout << json::encodeText(page) << "\n";
    return 0;
  }
  if (action == "reveal") {
    need(2, 3);
    Snapshot snapshot = readSnapshot(args[0]);
    auto reveal = snapshot.reveal(args[1], args.size() > 2 ? number(args[2]) : 50, hide, {}, false);
    std::cout << json::encodeText(reveal) << "\n";
    return 0;
  }
  if (action == "compact") {
    need(1, 1);
    std::cout << json::encodeText(SnapshotStore::compactExisting(args[0])) << "\n";
    return 0;
  }
  throw UsageError{"unknown subcommand: " + action};
}

const Command::Registration registration(
    "snapshot",
    "pack IN OUT | unpack IN OUT | stat FILE | search FILE TEXT [OFFSET [LIMIT]] [--hide-service] | "
    "page FILE FOLDER [OFFSET [LIMIT]] [--hide-service] | reveal FILE PATH [PAGESIZE] "
    "[--hide-service] | compact FOLDER",
    "packs, unpacks, describes and queries snapshot files; compacts a snapshot folder",
    snapshotCommand);

}  // namespace

}  // namespace brisek::tool
