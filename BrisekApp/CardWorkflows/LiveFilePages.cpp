// Live pages of a card source: what lies in the source now, listed from its mounted volume on a
// worker rather than from the stored snapshot.

#include <coroutine>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

Task<std::optional<EntryPage>> Controller::filePage(json::Value body) {
  Uuid id = PageArguments::id(body);
  const Media& card = item(id);
  MediaSource source = mediaSource(card, body);
  bool fileCard = !card.isFolder();
  std::string volumeID = disk(source.diskID).volumeID;
  // A source that cannot be read live answers nothing, before its path is looked at.
  if (source.missing.value_or(false)) co_return std::nullopt;
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(volumeID, volumes);
  if (!volume) co_return std::nullopt;
  std::string path = PageArguments::path(body);
  if (!source.relativePath(path)) throw BrisekError::invalidPath();
  std::int64_t offset = PageArguments::integer("offset", body).value_or(0);
  Uuid startGeneration = generation;

  // The card's own kind decides between a file's row and a folder's page, whatever the chosen
  // source records.
  auto work = [volume = *volume, path = std::move(path), offset, fileCard] {
    if (fileCard) return SnapshotReader::liveFile(volume, path);
    return SnapshotReader::livePage(volume, path, offset, filePageSize);
  };
  EntryPage page = co_await runInBackground(WorkPriority::userInitiated, std::move(work));
  if (generation != startGeneration) co_return std::nullopt;
  std::optional<MountedVolume> now = VolumeDiscovery::uniqueMatch(volumeID, volumes);
  if (!now || !now->isSameMount(*volume)) co_return std::nullopt;
  co_return page;
}

Task<PageValue> Controller::commandFilePage(const std::string&, const json::Value& body) {
  std::optional<EntryPage> page = co_await filePage(body);
  if (!page) co_return PageValue::null();
  co_return encode(*page);
}

}  // namespace brisek
