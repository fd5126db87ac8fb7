// Planning an import of a catalogue selection: "filesPreviewImport" turns the ticked locations
// (or all results less the unticked ones) into the entries that would become cards and the counts
// of what is left out, and keeps the plan for the import that follows.
//
// Paths of one disk are told apart by their bytes: a Linux disk can hold two names that differ
// only in Unicode normalisation, and each is a file of its own that must be planned. Only the
// order of the plan follows the composed (NFC) forms.

#include <algorithm>
#include <coroutine>
#include <exception>
#include <string_view>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

namespace {

// The locations of the request's `key`, by disk, each once. Absent means none; anything but a
// JSON array or object is `invalidPath`; a list that does not decode as locations throws its
// decoding error. Runs on a worker: a selection can hold 100,000 locations.
Controller::PathsByDisk locationSet(const json::Value& body, std::string_view key,
                                    std::stop_token stop) {
  Controller::PathsByDisk set;
  std::string name(key);
  if (!body.is_object() || !body.contains(name)) return set;
  const json::Value& list = body.at(name);
  if (!list.is_array()) {
    // An object is refused with the array decoder's own error.
    Controller::decodeCatalogPayload<std::vector<FileCatalog::Location>>(list);
    return set;
  }
  // Each element is decoded on its own, as the array decoder would, without a vector of copies;
  // the repeated-path test looks at the body's own strings, which outlive this call.
  std::unordered_map<Uuid, std::unordered_set<std::string_view>> seen;
  std::size_t index = 0;
  for (const json::Value& element : list) {
    if (index % 4096 == 0) checkCancellation(stop);
    Uuid disk;
    try {
      disk = json::decode<FileCatalog::Location>(element).diskID;
    } catch (const json::DecodingError& error) {
      throw error.atIndex(index);
    }
    const std::string& path = element.find("path")->get_ref<const std::string&>();
    if (seen[disk].insert(path).second) set[disk].push_back(path);
    ++index;
  }
  return set;
}

std::int64_t countOf(const Controller::PathsByDisk& set) {
  std::int64_t count = 0;
  for (const auto& [disk, paths] : set) count += static_cast<std::int64_t>(paths.size());
  return count;
}

using CardPaths = std::unordered_map<Uuid, std::unordered_set<std::string>>;

// Every card source's path, by disk.
std::shared_ptr<const CardPaths> cardLocations(const Library& library) {
  auto cards = std::make_shared<CardPaths>();
  for (const Media& card : library.media) {
    (*cards)[card.diskID].insert(card.path);
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) {
      (*cards)[source.diskID].insert(source.path);
    }
  }
  return cards;
}

// An entry with the key it is ordered by: its path's composed form, made only when the path is
// not composed already.
struct Ordered {
  const Entry* entry;
  std::string composed;
  std::string_view key() const {
    return composed.empty() ? std::string_view(entry->path) : composed;
  }
};

}  // namespace

Controller::PathsByDisk Controller::selectAll(const FileCatalog::Results& results,
                                              const PathsByDisk& excluded, std::stop_token stop) {
  // A search lists each row of a disk's index once, so the paths come out distinct.
  std::vector<std::unordered_set<std::string_view>> skip(results.sources.size());
  for (std::size_t i = 0; i < results.sources.size(); ++i) {
    auto found = excluded.find(results.sources[i].id);
    if (found != excluded.end()) skip[i].insert(found->second.begin(), found->second.end());
  }
  std::vector<std::vector<std::string>> paths(results.sources.size());
  for (const auto& match : results.matches) {
    checkCancellation(stop);
    if (match.cardID) continue;
    const FileCatalog::Source& source = results.sources[match.disk];
    EntryKind kind = source.index.kind(match.file);
    if (kind == EntryKind::link || kind == EntryKind::other) continue;
    std::string path = source.index.path(match.file);
    if (!skip[match.disk].empty() && skip[match.disk].contains(path)) continue;
    paths[match.disk].push_back(std::move(path));
  }
  PathsByDisk selected;
  for (std::size_t i = 0; i < results.sources.size(); ++i) {
    if (!paths[i].empty()) selected.emplace(results.sources[i].id, std::move(paths[i]));
  }
  return selected;
}

Controller::DiskImportPlan Controller::planDiskImport(
    const std::vector<std::string>& paths, const Snapshot& snapshot,
    const std::unordered_set<std::string>* cardPaths, std::stop_token stop) {
  DiskImportPlan plan;
  std::vector<const Entry*> candidates;
  std::unordered_set<std::string_view> folders;
  for (const std::string& path : paths) {
    checkCancellation(stop);
    if (path.empty() || !RelativePath::isValid(path)) continue;
    const Entry* entry = snapshot.entry(path);
    if (entry == nullptr || !(entry->isFolder() || entry->canImportFile())) continue;
    ++plan.usable;
    if (cardPaths != nullptr && cardPaths->contains(path)) {
      ++plan.alreadyAdded;
      continue;
    }
    candidates.push_back(entry);
    if (entry->isFolder()) folders.insert(entry->path);
  }

  // Which candidates are nested does not depend on their order, so only the planned ones are
  // sorted: an "all" selection of a whole disk plans a few top folders of a million paths.
  std::vector<Ordered> planned;
  for (const Entry* entry : candidates) {
    checkCancellation(stop);
    // Each proper ancestor up to, not including, the volume root.
    std::string_view ancestor = entry->path;
    bool nested = false;
    for (auto cut = ancestor.rfind('/'); cut != std::string_view::npos && !nested;
         cut = ancestor.rfind('/')) {
      ancestor = ancestor.substr(0, cut);
      nested = folders.contains(ancestor);
    }
    if (nested) {
      ++plan.nested;
    } else {
      planned.push_back({entry, text::isNfc(entry->path) ? std::string() : text::nfc(entry->path)});
    }
  }
  std::sort(planned.begin(), planned.end(), [](const Ordered& a, const Ordered& b) {
    int byKey = a.key().compare(b.key());
    return byKey != 0 ? byKey < 0 : a.entry->path < b.entry->path;
  });
  plan.entries.reserve(planned.size());
  for (const Ordered& item : planned) plan.entries.push_back(*item.entry);
  return plan;
}

Task<Controller::FileImportPlan> Controller::prepareCatalogImport(const json::Value& body) {
  if (!store) throw BrisekError::invalidLibrary();
  Uuid planGeneration = generation;

  // The body is read on the worker: the main thread leaves it alone until the request ends.
  PathsByDisk chosen;
  if (PageArguments::boolean("all", body) == true) {
    if (!fileResults) throw BrisekError::catalogChanged();
    if (!(PageArguments::id(body) == fileResults->id)) throw BrisekError::catalogChanged();
    const json::Value* request = &body;
    auto work = [results = fileResults, request](std::stop_token stop) {
      return selectAll(*results, locationSet(*request, "exclude", stop), stop);
    };
    chosen = co_await catalogWork(std::move(work));
  } else {
    const json::Value* request = &body;
    auto work = [request](std::stop_token stop) { return locationSet(*request, "include", stop); };
    chosen = co_await catalogWork(std::move(work));
  }
  if (generation != planGeneration) throw CancellationError();
  auto selection = std::make_shared<const PathsByDisk>(std::move(chosen));

  FileImportPlan plan;
  plan.generation = planGeneration;
  plan.unavailable = countOf(*selection);
  for (const Disk& disk : store->library().disks) {
    if (selection->contains(disk.id)) plan.disks.push_back(disk);
  }
  std::shared_ptr<const CardPaths> cards = cardLocations(store->library());

  for (const Disk& disk : plan.disks) {
    if (generation != planGeneration) throw CancellationError();
    SnapshotKey key = snapshotKey(disk.id);
    SharedSnapshot saved;
    try {
      saved = co_await snapshot(disk.id);
    } catch (const CancellationError&) {
      throw;
    } catch (...) {
      // A snapshot that cannot be read leaves the disk's locations unavailable.
      saved = nullptr;
    }
    plan.revisions.push_back(key);
    if (!saved) continue;
    auto work = [selection, cards, saved, diskID = disk.id](std::stop_token stop) {
      auto own = cards->find(diskID);
      return planDiskImport(selection->at(diskID), *saved,
                            own != cards->end() ? &own->second : nullptr, std::move(stop));
    };
    DiskImportPlan part = co_await catalogWork(std::move(work));
    plan.alreadyAdded += part.alreadyAdded;
    plan.unavailable -= part.usable;
    plan.nested += part.nested;
    plan.entries.emplace(disk.id, std::move(part.entries));
  }

  if (generation != planGeneration) throw CancellationError();
  for (const SnapshotKey& key : plan.revisions) {
    if (snapshotKey(key.id) != key) throw BrisekError::catalogChanged();
  }
  plan.id = Uuid::random();
  co_return plan;
}

Task<FileImportPreview> Controller::previewCatalogImport(const json::Value& body) {
  FileImportPlan plan = co_await prepareCatalogImport(body);
  auto kept = std::make_shared<const FileImportPlan>(std::move(plan));
  filePlan = kept;
  FileImportPreview preview;
  preview.id = kept->id;
  preview.alreadyAdded = kept->alreadyAdded;
  preview.unavailable = kept->unavailable;
  preview.nested = kept->nested;
  for (const Disk& disk : kept->disks) {
    auto planned = kept->entries.find(disk.id);
    if (planned == kept->entries.end()) continue;
    for (const Entry& entry : planned->second) {
      ++(entry.isFolder() ? preview.folders : preview.files);
      if (preview.examples.size() < FileImportPreview::exampleCount) {
        preview.examples.push_back({disk.name, entry.name, entry.path});
      }
    }
  }
  co_return preview;
}

Task<PageValue> Controller::commandFilesPreviewImport(const std::string&, const json::Value& body) {
  FileImportPreview preview = co_await previewCatalogImport(body);
  co_return encode(preview);
}

}  // namespace brisek
