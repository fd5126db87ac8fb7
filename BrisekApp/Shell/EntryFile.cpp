/*
 * Works out where the page's entry file may lie and picks the first match on disk. The path of the
 * running program gives the folders, and the search then goes through them in order, treating file
 * system errors as no match rather than throwing.
 */
#include "BrisekApp/Shell/EntryFile.h"

#include <system_error>

namespace brisek {

namespace fs = std::filesystem;

EntryLocations EntryLocations::standard() {
  std::error_code failed;
  fs::path executable = fs::read_symlink("/proc/self/exe", failed);
  return forProgram(failed ? fs::path() : executable);
}

EntryLocations EntryLocations::forProgram(const fs::path& executable) {
  EntryLocations locations;
  fs::path programFolder = executable.parent_path();
  // Normalising folds any ".." by text alone, so no folder has to exist yet.
  locations.resources = (programFolder / BRISEK_RESOURCES_FROM_PROGRAM).lexically_normal();
  locations.moduleFolders = {locations.resources, fs::path(BRISEK_INSTALL_DATADIR) / "brisek",
                             programFolder};
  return locations;
}

namespace {

std::optional<fs::path> existingFile(const fs::path& file) {
  std::error_code failed;
  if (file.empty() || !fs::is_regular_file(file, failed)) return std::nullopt;
  fs::path absolute = fs::absolute(file, failed);
  if (failed) return std::nullopt;
  return absolute.lexically_normal();
}

}  // namespace

std::optional<fs::path> EntryLocations::find() const {
  if (!resources.empty()) {
    if (auto entry = existingFile(resources / "Web" / "index.html")) return entry;
  }
  for (const fs::path& folder : moduleFolders) {
    // An empty program folder, left when /proc/self/exe could not be read, is passed over.
    if (folder.empty()) continue;
    std::error_code failed;
    fs::path module = folder / moduleFolderName;
    // The first module folder that exists wins, with or without its entry file.
    if (fs::is_directory(module, failed)) return existingFile(module / "Resources" / "index.html");
  }
  return std::nullopt;
}

}  // namespace brisek
