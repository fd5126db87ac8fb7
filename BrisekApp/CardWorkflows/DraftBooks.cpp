// Book fields of drafts: the one routine that reads a book file on a disk, and "readDraftBook".

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

Task<std::optional<BookFileMetadata>> Controller::bookMetadata(std::optional<MountedVolume> volume,
                                                               std::string path) {
  // Only paths with a book's ending are ever opened.
  if (!volume || !BookFileMetadata::supports(path)) co_return std::nullopt;
  auto read = [volume = std::move(*volume),
               path = std::move(path)]() -> std::optional<BookFileMetadata> {
    std::filesystem::path file;
    try {
      file = volume.resolve(path);
    } catch (...) {
      return std::nullopt;
    }
    return BookFileMetadata::read(file, true);
  };
  co_return co_await runInBackground(WorkPriority::userInitiated, std::move(read));
}

Task<std::optional<BookFields>> Controller::readDraftBook(json::Value body) {
  if (!draft) throw BrisekError::missingItem();
  const Uuid id = PageArguments::id(body);
  const Draft& open = openDraft(id);
  if (open.kind == EntryKind::folder) throw BrisekError::missingItem();
  // The disk's volume as mounted now; else the one a capture was made on.
  std::optional<MountedVolume> volume = VolumeDiscovery::uniqueMatch(open.disk.volumeID, volumes);
  if (!volume) volume = open.volume;
  if (!volume) throw BrisekError::disconnected();
  const Uuid startGeneration = generation;

  std::optional<BookFileMetadata> book = co_await bookMetadata(std::move(volume), open.path);
  if (generation != startGeneration || !draft || draft->id != id) throw CancellationError();
  if (!book) co_return std::nullopt;
  BookFields fields(*book);
  draft->bookFields = fields;
  if (book->cover) draft->poster = PosterEdit::replace(std::move(*book->cover));
  co_return fields;
}

Task<PageValue> Controller::commandReadDraftBook(const std::string&, const json::Value& body) {
  std::optional<BookFields> fields = co_await readDraftBook(body);
  co_return fields ? encode(*fields) : PageValue::null();
}

}  // namespace brisek
