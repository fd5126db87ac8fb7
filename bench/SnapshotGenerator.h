/*
 * Builds an in-memory Snapshot from a seeded random generator, without reading a disk. The work
 * has two passes: the first takes folders from a stack, draws names, kinds and sizes, and
 * registers each entry and each filled folder's children list; the second goes over those lists
 * from the bottom up and writes the folder totals. The sequence of random draws decides the whole
 * tree, so adding, removing or reordering one draw changes everything generated after it for the
 * same seed.
 */
#pragma once

// A generated whole-volume snapshot for the benchmarks: a tree of realistic depth (three to
// eight levels) with Russian, French and English folder and file names, media files with
// durations and duration signatures, folder statistics summed the way the scanner sums them,
// and children lists ordered folders first.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::bench {

// Built on the first call and shared from then on. The number and order of the words feed the
// random pick, so editing the list gives a different tree for the same seed.
inline const std::vector<std::string>& folderWords() {
  static const std::vector<std::string> words = {
      "Фильмы", "Сериалы", "Музыка", "Книги", "Курсы", "Фотографии", "Документы", "Архив",
      "Сезон", "Альбом", "Лекции", "Проекты", "Téléchargements", "Vidéos", "Musique", "Été",
      "Cinéma", "Bibliothèque", "Projects", "Movies", "Backup", "Lessons", "Series", "Misc",
      "Ёлка", "Путешествия", "Концерты", "Аудиокниги", "Résumés", "Naïve", "Work", "Old"};
  return words;
}

// Some of these names hold spaces or accented letters, so the generated paths are not plain ASCII.
inline const std::vector<std::string>& fileWords() {
  static const std::vector<std::string> words = {
      "Серия", "Глава", "Урок", "Трек", "Запись", "Отчёт", "Письмо", "Картинка",
      "Приключения", "Война и мир", "Мастер и Маргарита", "Pièce", "Chanson", "Épisode",
      "Café", "Crème brûlée", "Résumé", "Lecture", "Track", "Episode", "Chapter", "Report",
      "IMG", "DSC", "Screenshot", "Notes", "Invoice", "Presentation", "Ёжик в тумане", "Введение"};
  return words;
}

// Pairs an extension, written without its dot, with the kind its entries get, so the two cannot
// disagree.
struct GeneratedKind {
  const char* extension;
  EntryKind kind;
};

// `wanted` is an upper limit on the entries below the root, which is not counted. The depth limit
// makes the tree finite, so a very large value can give fewer.
inline Snapshot generateSnapshot(std::size_t wanted, std::uint64_t seed = 42) {
  static const GeneratedKind kinds[] = {
      {"mkv", EntryKind::video}, {"mp4", EntryKind::video},  {"avi", EntryKind::video},
      {"mp3", EntryKind::audio}, {"flac", EntryKind::audio}, {"m4a", EntryKind::audio},
      {"jpg", EntryKind::image}, {"png", EntryKind::image},  {"JPG", EntryKind::image},
      {"pdf", EntryKind::file},  {"epub", EntryKind::file},  {"txt", EntryKind::file},
      {"docx", EntryKind::file}, {"fb2", EntryKind::file},   {"zip", EntryKind::file}};
  std::mt19937_64 random(seed);
  // Gives an index from 0 to count - 1; count must not be zero, because it is the divisor.
  auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };

  Entry rootEntry;
  rootEntry.name = "Большой диск";
  rootEntry.kind = EntryKind::folder;
  rootEntry.modified = Date{700'000'000};
  Snapshot snapshot(Date{720'000'000.125}, rootEntry);
  snapshot.reserveEntries(wanted);
  snapshot.unreadablePaths = PathSet{};

  std::size_t made = 0;
  std::uint64_t inode = 1000;
  // Depth-first, with an explicit stack of folders still to fill.
  struct Pending {
    std::string path;
    int depth;
  };
  std::vector<Pending> stack{{"", 0}};
  std::vector<std::string> children;
  // Folders still on the stack when the limit is reached stay as entries, but get no children list
  // from this loop.
  while (!stack.empty() && made < wanted) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    std::string prefix = folder.path.empty() ? std::string() : folder.path + "/";
    children.clear();
    // The ranges by depth are 12 at the root, then 10 to 20, 2 to 6 for depths 2 to 5, and 0 to 2
    // for depths 6 and 7. Folders at depth 8 hold only files, which ends the descent.
    std::size_t subfolders = folder.depth == 0   ? 12
                             : folder.depth == 1 ? 10 + pick(11)
                             : folder.depth < 6  ? 2 + pick(5)
                             : folder.depth < 8  ? pick(3)
                                                 : 0;
    std::size_t files = folder.depth == 0 ? 2 : 4 + pick(24);
    std::vector<std::string> newFolders;
    for (std::size_t i = 0; i < subfolders && made < wanted; ++i) {
      // Words can repeat within a folder; the running number keeps sibling names, and so the
      // paths, distinct.
      std::string name = folderWords()[pick(folderWords().size())] + " " + std::to_string(i + 1);
      Entry entry;
      // The path is built before the name is moved from.
      entry.path = prefix + name;
      entry.name = std::move(name);
      entry.kind = EntryKind::folder;
      entry.modified = Date{600'000'000.0 + static_cast<double>(random() % 100'000'000) / 7.0};
      // The path is copied into both lists here because the entry itself is moved into the
      // snapshot just below.
      children.push_back(entry.path);
      newFolders.push_back(entry.path);
      snapshot.setEntry(std::move(entry));
      ++made;
    }
    for (std::size_t i = 0; i < files && made < wanted; ++i) {
      const auto& kind = kinds[pick(std::size(kinds))];
      std::string name = fileWords()[pick(fileWords().size())] + " " + std::to_string(i + 1) +
                         "." + kind.extension;
      Entry entry;
      entry.path = prefix + name;
      entry.name = std::move(name);
      entry.kind = kind.kind;
      entry.modified = Date{600'000'000.0 + static_cast<double>(random() % 100'000'000) / 3.0};
      entry.stats.files = 1;
      // Sizes go up to 3,999,999,999, past the range of a signed 32-bit integer.
      entry.stats.bytes = static_cast<std::int64_t>(random() % 4'000'000'000);
      if (kind.kind == EntryKind::audio || kind.kind == EntryKind::video) {
        entry.stats.mediaFiles = 1;
        entry.stats.seconds = static_cast<double>(random() % 10'000'000) / 1000.0;
        // Reuses the size set above, so the signature and the stats agree. The braces fix the
        // order of the random draws from left to right.
        entry.durationSignature =
            FileSignature{++inode, entry.stats.bytes, 1'600'000'000 + static_cast<std::int64_t>(random() % 1'000'000),
                          static_cast<std::int64_t>(random() % 1'000'000'000),
                          1'600'000'000 + static_cast<std::int64_t>(random() % 1'000'000),
                          static_cast<std::int64_t>(random() % 1'000'000'000)};
      }
      children.push_back(entry.path);
      snapshot.setEntry(std::move(entry));
      ++made;
    }
    // Runs even when the limit cut the folder short, so the entries already made are still listed
    // under it.
    snapshot.setChildren(folder.path, children);
    // Pushed in reverse so that the first subfolder is on top of the stack and is filled next.
    for (auto it = newFolders.rbegin(); it != newFolders.rend(); ++it) {
      stack.push_back({*it, folder.depth + 1});
    }
  }

  // Folder totals, deepest folders first (longer paths are never ancestors of shorter ones).
  std::vector<std::string> folders;
  snapshot.forEachChildren([&](std::string_view folder, const Snapshot::ChildList&) {
    folders.emplace_back(folder);
  });
  // A child's path is its parent's plus a slash and a name, so it is longer and sorts earlier: its
  // totals are ready when the parent adds them. The root's empty path comes last.
  std::sort(folders.begin(), folders.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& folder : folders) {
    MediaStats sum;
    for (auto child : snapshot.childrenOrEmpty(folder)) {
      if (!child.entry) continue;
      const MediaStats& s = child.entry->stats;
      sum.bytes += s.bytes;
      sum.seconds += s.seconds;
      sum.files += s.files;
      // Counts the child itself as well as what lies below it: two subfolders, one of them holding
      // three folders, give 3 + 0 + 2 = 5.
      sum.folders += s.folders + (child.entry->isFolder() ? 1 : 0);
      sum.mediaFiles += s.mediaFiles;
      sum.unknownDurations += s.unknownDurations;
      sum.skipped += s.skipped;
    }
    // The root's stats are kept in snapshot.root, under the empty path; other folders are looked
    // up by path.
    if (folder.empty()) {
      snapshot.root.stats = sum;
    } else if (Entry* entry = snapshot.findMutable(folder)) {
      entry->stats = sum;
    }
  }
  return snapshot;
}

}  // namespace brisek::bench
