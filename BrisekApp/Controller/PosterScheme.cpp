// Serving the library's posters and provider artwork to the page through its own URL scheme.

#include <exception>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

Task<std::optional<std::string>> Controller::posterData(std::string url) {
  std::optional<Url> parsed = Url::parse(url);
  if (!parsed || parsed->host() != "library" || !store) co_return std::nullopt;
  // The decoded name is judged whole by the store's name rules: an encoded "/" or NUL, "." and
  // ".." fail them. A name the poster rule accepts is never looked up as artwork, even when its
  // file is missing.
  std::string name = parsed->lastPathComponent();
  std::optional<std::filesystem::path> file = store->posterURL(name);
  if (!file) file = store->providerPosterURL(name);
  if (!file) co_return std::nullopt;

  // The file lives on the library's disk, which may be slow or removable: it is read on a worker,
  // never mapped, and only as a regular file reached without a link from the library folder.
  std::filesystem::path folder = store->folder();
  std::string relative = file->lexically_relative(folder).native();
  auto read = [folder = std::move(folder),
               relative = std::move(relative)]() -> std::optional<std::string> {
    try {
      return files::readFileBeneath(folder, relative, maxPosterBytes);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  co_return co_await runInBackground(WorkPriority::userInitiated, std::move(read));
}

}  // namespace brisek
