// Snapshot files, either form: the magic and a raw DEFLATE stream, or plain JSON (older files).
// A file that decodes must be a tree its walks can trust, and must write back to a text that
// decodes to the same snapshot.

#include <stdexcept>
#include <system_error>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/Snapshot.h"
#include "BrisekCore/Volumes/SnapshotStore.h"
#include "FuzzSupport.h"

using namespace brisek;

namespace {

// Far above what a fuzzer's inputs inflate to, far below what would make a run run out of
// memory.
constexpr std::size_t maxJsonBytes = 64 << 20;

void check(const Snapshot& snapshot) {
  // Every walk visits each entry at most once.
  std::size_t walked = snapshot.importableEntries("", true, false, true).size();
  fuzz::require(walked <= snapshot.entryCount(), "a walk visits each entry once");
  if (auto whole = snapshot.scope("")) {
    fuzz::require(whole->entryCount() <= snapshot.entryCount(), "the root's scope is no larger");
  }

  std::string text = snapshot.toJson();
  std::string pieces;
  for (std::size_t i = 0; i < snapshot.jsonPieceCount(); ++i) snapshot.writeJsonPiece(i, pieces);
  fuzz::require(pieces == text, "the pieces of the JSON form make the whole text");
  Snapshot again = Snapshot::fromJson(text);
  fuzz::require(again == snapshot, "a written snapshot reads back equal");
  fuzz::require(again.toJson() == text, "writing is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Snapshot snapshot;
  try {
    snapshot = SnapshotStore::decodeFile(fuzz::bytes(data, size), maxJsonBytes);
  } catch (const json::DecodingError&) {
    return 0;
  } catch (const SnapshotStore::InflateError&) {
    return 0;
  } catch (const std::system_error& error) {
    // The one POSIX error of decoding: more JSON than the ceiling.
    fuzz::require(error.code() == std::errc::file_too_large, "only EFBIG is a refusal");
    return 0;
  }
  try {
    check(snapshot);
  } catch (const json::EncodingError&) {
    // A number that is not finite cannot be written back; decoding never makes one.
    fuzz::require(false, "a decoded snapshot writes back");
  }
  return 0;
}
