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
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ParallelRanges.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/RelativePath.h"

namespace brisek {

namespace {

// Parts of a large selection shared out over threads: enough items each that starting a thread
// costs little beside them.
constexpr std::size_t itemsPerThread = 16'384;
constexpr std::size_t cancellationStride = 4'096;

// The locations of the request's `key`, by disk, each once. Absent means none; anything but a
// JSON array or object is `invalidPath`; a list that does not decode as locations throws the
// decoding error of its first bad element. Runs on a worker: a selection can hold 100,000
// locations.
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
  // Each element is decoded on its own, as the array decoder would, without a vector of copies,
  // in parts on several threads; the paths are views of the body's own strings, which outlive
  // this call. The lowest part's error is the first bad element's.
  struct Decoded {
    Uuid disk;
    std::string_view path;
  };
  std::vector<Decoded> decoded(list.size());
  parallelRanges(list.size(), itemsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t index = begin; index < end; ++index) {
      if ((index - begin) % cancellationStride == 0) checkCancellation(stop);
      const json::Value& element = list[index];
      try {
        decoded[index].disk = json::decode<FileCatalog::Location>(element).diskID;
      } catch (const json::DecodingError& error) {
        throw error.atIndex(index);
      }
      decoded[index].path = element.find("path")->get_ref<const std::string&>();
    }
  });
  checkCancellation(stop);
  std::unordered_map<Uuid, std::unordered_set<std::string_view>> seen;
  for (const Decoded& location : decoded) {
    if (seen[location.disk].insert(location.path).second) {
      set[location.disk].emplace_back(location.path);
    }
  }
  return set;
}

std::int64_t countOf(const Controller::PathsByDisk& set) {
  std::int64_t count = 0;
  for (const auto& [disk, paths] : set) count += static_cast<std::int64_t>(paths.size());
  return count;
}

using CardPaths = std::unordered_map<Uuid, std::vector<std::string>>;

// The disk of the first location of an "include" list, when it is a registered disk. Reads one
// element: the main thread leaves the rest of the body alone.
std::optional<Uuid> firstIncludedDisk(const json::Value& body, const Library& library) {
  if (!body.is_object()) return std::nullopt;
  auto list = body.find("include");
  if (list == body.end() || !list->is_array() || list->empty()) return std::nullopt;
  const json::Value& first = list->front();
  if (!first.is_object()) return std::nullopt;
  auto disk = first.find("diskID");
  if (disk == first.end() || !disk->is_string()) return std::nullopt;
  std::optional<Uuid> id = Uuid::parse(disk->get_ref<const std::string&>());
  if (!id || library.findDisk(*id) == nullptr) return std::nullopt;
  return id;
}

// Has the snapshot of `diskID` loaded into the cache, where planning finds it (or joins its load
// while it runs): started before the selection is read, the load of a cold snapshot runs beside
// that reading. Called inline, the task starts the load at once and ends by itself; its failures
// are planning's to meet again, and the snapshot it holds is let go on a worker. Planning keeps
// the disk's key as it was when this load began, so that a scan published while the selection
// is read fails the plan as one published during the load does.
Task<void> loadAhead(Controller& controller, Uuid diskID) {
  try {
    SharedSnapshot loaded = co_await controller.snapshot(diskID);
    controller.releaseOnWorker(std::move(loaded));
  } catch (...) {
  }
}

// The paths of every card source on the given disks, by disk; each disk has a list, empty or
// not.
std::shared_ptr<const CardPaths> cardLocations(const Library& library,
                                               const std::vector<Disk>& disks) {
  auto cards = std::make_shared<CardPaths>();
  for (const Disk& disk : disks) (*cards)[disk.id];
  auto add = [&](const Uuid& disk, const std::string& path) {
    if (auto found = cards->find(disk); found != cards->end()) found->second.push_back(path);
  };
  for (const Media& card : library.media) {
    add(card.diskID, card.path);
    if (!card.additionalSources) continue;
    for (const MediaSource& source : *card.additionalSources) add(source.diskID, source.path);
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

// What one part of a disk's selection yields.
struct PartOfDisk {
  std::vector<const Entry*> candidates;
  std::int64_t usable = 0;
  std::int64_t alreadyAdded = 0;
};

// What one part of a disk's candidates yields.
struct PlannedPart {
  std::vector<Ordered> planned;
  std::int64_t nested = 0;
};

}  // namespace

Controller::PathsByDisk Controller::selectAll(const FileCatalog::Results& results,
                                              const PathsByDisk& excluded, std::stop_token stop) {
  // A search lists each row of a disk's index once, so the paths come out distinct.
  const std::size_t sources = results.sources.size();
  std::vector<std::unordered_set<std::string_view>> skip(sources);
  for (std::size_t i = 0; i < sources; ++i) {
    auto found = excluded.find(results.sources[i].id);
    if (found != excluded.end()) skip[i].insert(found->second.begin(), found->second.end());
  }
  // Putting the paths together is the work: it is shared out in parts of the matches, each
  // keeping its own paths by disk, which are then joined in the matches' order.
  const auto& matches = results.matches;
  std::vector<std::vector<std::vector<std::string>>> parts(
      parallelParts(matches.size(), itemsPerThread));
  parallelRanges(matches.size(), itemsPerThread,
                 [&](std::size_t part, std::size_t begin, std::size_t end) {
                   std::vector<std::vector<std::string>>& paths = parts[part];
                   paths.resize(sources);
                   for (std::size_t i = begin; i < end; ++i) {
                     if ((i - begin) % cancellationStride == 0) checkCancellation(stop);
                     const auto& match = matches[i];
                     if (results.cardID(match)) continue;
                     const FileCatalog::Source& source = results.sources[match.disk];
                     EntryKind kind = source.index.kind(match.file);
                     if (kind == EntryKind::link || kind == EntryKind::other) continue;
                     std::string path = source.index.path(match.file);
                     if (!skip[match.disk].empty() && skip[match.disk].contains(path)) continue;
                     paths[match.disk].push_back(std::move(path));
                   }
                 });
  checkCancellation(stop);
  PathsByDisk selected;
  for (std::size_t i = 0; i < sources; ++i) {
    std::size_t count = 0;
    for (const auto& paths : parts) count += paths.empty() ? 0 : paths[i].size();
    if (count == 0) continue;
    std::vector<std::string>& joined = selected[results.sources[i].id];
    joined.reserve(count);
    for (auto& paths : parts) {
      if (paths.empty()) continue;
      std::move(paths[i].begin(), paths[i].end(), std::back_inserter(joined));
    }
  }
  return selected;
}

Controller::DiskImportPlan Controller::planDiskImport(const std::vector<std::string>& paths,
                                                      const Snapshot& snapshot,
                                                      const std::vector<std::string>& cardPaths,
                                                      std::stop_token stop) {
  // A card location is recognised by its entry: the snapshot keeps one entry per path, so the
  // same entry is the same path, and a pointer is cheaper to look up than a path.
  std::unordered_set<const Entry*> cardEntries;
  for (const std::string& path : cardPaths) {
    if (const Entry* entry = snapshot.entry(path)) cardEntries.insert(entry);
  }

  // The look-ups of the selected paths, in parts on several threads; the candidates keep the
  // selection's order.
  std::vector<PartOfDisk> parts(parallelParts(paths.size(), itemsPerThread));
  parallelRanges(paths.size(), itemsPerThread,
                 [&](std::size_t part, std::size_t begin, std::size_t end) {
                   PartOfDisk& out = parts[part];
                   for (std::size_t i = begin; i < end; ++i) {
                     if ((i - begin) % cancellationStride == 0) checkCancellation(stop);
                     const std::string& path = paths[i];
                     if (path.empty() || !RelativePath::isValid(path)) continue;
                     const Entry* entry = snapshot.entry(path);
                     if (entry == nullptr || !(entry->isFolder() || entry->canImportFile())) {
                       continue;
                     }
                     ++out.usable;
                     if (cardEntries.contains(entry)) {
                       ++out.alreadyAdded;
                     } else {
                       out.candidates.push_back(entry);
                     }
                   }
                 });
  checkCancellation(stop);
  DiskImportPlan plan;
  std::vector<const Entry*> candidates;
  std::size_t candidateCount = 0;
  for (const PartOfDisk& part : parts) candidateCount += part.candidates.size();
  candidates.reserve(candidateCount);
  std::unordered_set<std::string_view> folders;
  for (PartOfDisk& part : parts) {
    plan.usable += part.usable;
    plan.alreadyAdded += part.alreadyAdded;
    for (const Entry* entry : part.candidates) {
      if (entry->isFolder()) folders.insert(entry->path);
    }
    candidates.insert(candidates.end(), part.candidates.begin(), part.candidates.end());
    part.candidates = {};
  }

  // Which candidates are nested does not depend on their order, so only the planned ones are
  // sorted: an "all" selection of a whole disk plans a few top folders of a million paths.
  std::vector<PlannedPart> planned(parallelParts(candidates.size(), itemsPerThread));
  parallelRanges(
      candidates.size(), itemsPerThread, [&](std::size_t part, std::size_t begin, std::size_t end) {
        PlannedPart& out = planned[part];
        for (std::size_t i = begin; i < end; ++i) {
          if ((i - begin) % cancellationStride == 0) checkCancellation(stop);
          const Entry* entry = candidates[i];
          // Each proper ancestor up to, not including, the volume root.
          std::string_view ancestor = entry->path;
          bool nested = false;
          for (auto cut = ancestor.rfind('/'); cut != std::string_view::npos && !nested;
               cut = ancestor.rfind('/')) {
            ancestor = ancestor.substr(0, cut);
            nested = folders.contains(ancestor);
          }
          if (nested) {
            ++out.nested;
          } else {
            out.planned.push_back(
                {entry, text::isNfc(entry->path) ? std::string() : text::nfc(entry->path)});
          }
        }
      });
  checkCancellation(stop);
  std::vector<Ordered> ordered;
  for (PlannedPart& part : planned) {
    plan.nested += part.nested;
    if (ordered.empty()) {
      ordered = std::move(part.planned);
    } else {
      std::move(part.planned.begin(), part.planned.end(), std::back_inserter(ordered));
    }
  }
  std::sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    int byKey = a.key().compare(b.key());
    return byKey != 0 ? byKey < 0 : a.entry->path < b.entry->path;
  });
  plan.entries.resize(ordered.size());
  parallelRanges(ordered.size(), itemsPerThread, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) plan.entries[i] = *ordered[i].entry;
  });
  return plan;
}

Task<std::shared_ptr<const Controller::FileImportPlan>> Controller::prepareCatalogImport(
    const json::Value& body) {
  if (!store) throw BrisekError::invalidLibrary();
  Uuid planGeneration = generation;

  // The body is read on the worker: the main thread leaves it alone until the request ends.
  PathsByDisk chosen;
  // The disk whose snapshot is loaded while the selection is read, with its key as it was when
  // that load began: the key planning keeps for the disk.
  std::optional<SnapshotKey> loadedAhead;
  if (PageArguments::boolean("all", body) == true) {
    if (!fileResults) throw BrisekError::catalogChanged();
    if (!(PageArguments::id(body) == fileResults->id)) throw BrisekError::catalogChanged();
    const json::Value* request = &body;
    auto work = [results = fileResults, request](std::stop_token stop) {
      return selectAll(*results, locationSet(*request, "exclude", stop), stop);
    };
    chosen = co_await catalogWork(std::move(work));
  } else {
    if (std::optional<Uuid> disk = firstIncludedDisk(body, store->library())) {
      loadedAhead = snapshotKey(*disk);
      loadAhead(*this, *disk);
    }
    const json::Value* request = &body;
    auto work = [request](std::stop_token stop) { return locationSet(*request, "include", stop); };
    chosen = co_await catalogWork(std::move(work));
  }
  // The selection and the card paths go on a worker however planning ends: an "all" selection
  // holds a path for every entry of a disk.
  auto selection = std::make_shared<const PathsByDisk>(std::move(chosen));
  std::shared_ptr<const CardPaths> cards;
  struct Release {
    Controller& controller;
    std::shared_ptr<const PathsByDisk>& selection;
    std::shared_ptr<const CardPaths>& cards;
    ~Release() {
      controller.releaseOnWorker(std::move(selection));
      controller.releaseOnWorker(std::move(cards));
    }
  } release{*this, selection, cards};
  if (generation != planGeneration) throw CancellationError();

  auto plan = std::make_shared<FileImportPlan>();
  plan->generation = planGeneration;
  plan->unavailable = countOf(*selection);
  for (const Disk& disk : store->library().disks) {
    if (selection->contains(disk.id)) plan->disks.push_back(disk);
  }
  cards = cardLocations(store->library(), plan->disks);

  for (const Disk& disk : plan->disks) {
    if (generation != planGeneration) throw CancellationError();
    SnapshotKey key =
        loadedAhead && loadedAhead->id == disk.id ? *loadedAhead : snapshotKey(disk.id);
    SharedSnapshot saved;
    try {
      saved = co_await snapshot(disk.id);
    } catch (const CancellationError&) {
      throw;
    } catch (...) {
      // A snapshot that cannot be read leaves the disk's locations unavailable.
      saved = nullptr;
    }
    plan->revisions.push_back(key);
    if (!saved) continue;
    // The snapshot moves into the work: one that the cache dropped meanwhile is freed there.
    auto work = [selection, cards, saved = std::move(saved),
                 diskID = disk.id](std::stop_token stop) mutable {
      DiskImportPlan part =
          planDiskImport(selection->at(diskID), *saved, cards->at(diskID), std::move(stop));
      saved.reset();
      return part;
    };
    DiskImportPlan part = co_await catalogWork(std::move(work));
    plan->alreadyAdded += part.alreadyAdded;
    plan->unavailable -= part.usable;
    plan->nested += part.nested;
    plan->entries.emplace(disk.id, std::move(part.entries));
  }

  if (generation != planGeneration) throw CancellationError();
  for (const SnapshotKey& key : plan->revisions) {
    if (snapshotKey(key.id) != key) throw BrisekError::catalogChanged();
  }
  plan->id = Uuid::random();
  co_return plan;
}

Task<FileImportPreview> Controller::previewCatalogImport(const json::Value& body) {
  std::shared_ptr<const FileImportPlan> kept = co_await prepareCatalogImport(body);
  releaseOnWorker(std::exchange(filePlan, kept));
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
