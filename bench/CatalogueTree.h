/*
 * Produces a tree as a stream of callbacks, without keeping it in memory. A small generator seeded
 * from the disk number supplies names, sizes and folder widths. The recursive `fill` and the outer
 * loop share one `emitted` counter, tested before every entry, so the stream stops at exactly
 * `count`, even halfway through a folder.
 */
#pragma once

// A generated disk tree for the catalogue and duplicate benchmarks: folders of films, music,
// photos and books with English, Russian and accented names (some stored decomposed), emitted in
// walk order (a folder, then each child with its whole subtree).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Volumes/EntryKind.h"

namespace brisek::bench {

// Passed to `emit` as a temporary, so a callback that keeps an entry must copy it.
struct GeneratedEntry {
  std::string path;
  std::string name;
  EntryKind kind;
  std::int64_t bytes;
};

/// Calls `emit` for about `count` entries of disk number `disk`, deterministically.
inline void generateDisk(int disk, std::size_t count,
                         const std::function<void(const GeneratedEntry&)>& emit) {
  static const char* words[] = {
      "Concert", "Live",   "Session", "Holiday", "Summer",  "Winter",   "Family",  "Trip",
      "Album",   "Track",  "Season",  "Episode", "Lecture", "Course",   "Chapter", "Draft",
      "Report",  "Photo",  "Video",   "Mix",     "Remaster", "Studio",  "Demo",    "Part",
      "концерт", "запись", "лекция",  "отпуск",  "семья",   "дача",     "музыка",  "фильм",
      "Café",    "Cafe\u0301 Noir", "Élan", "Über", "naïve", "Ёлка", "Straße", "Fête"};
  static const char* extensions[] = {".mkv", ".mp4", ".mp3", ".flac", ".jpg", ".png", ".pdf",
                                     ".epub", ".txt", ".zip"};
  // Runs parallel to `extensions`: one index picks both, so index 4 gives ".jpg" and an image.
  // Change the two together.
  static const EntryKind kinds[] = {EntryKind::video, EntryKind::video, EntryKind::audio,
                                    EntryKind::audio, EntryKind::image, EntryKind::image,
                                    EntryKind::file,  EntryKind::file,  EntryKind::file,
                                    EntryKind::file};
  static const char* tops[] = {"Movies", "Music", "Photos", "Books", "Backup", "Projects",
                               "Фильмы", "Музыка"};
  // The +1 keeps disk 0 from seeding zero, a state the shifts below could never leave.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(disk + 1);
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t emitted = 0;
  auto word = [&] { return std::string(words[next() % std::size(words)]); };
  std::function<void(const std::string&, int)> fill = [&](const std::string& dir, int depth) {
    // Folders nest three levels below a top folder; at depth 3 there are only files.
    std::size_t folders = depth < 3 ? 3 + next() % 5 : 0;
    std::size_t files = 4 + next() % 24;
    for (std::size_t f = 0; f < folders && emitted < count; ++f) {
      std::string name = word() + " " + std::to_string(1990 + next() % 35);
      if (next() % 5000 == 0) name += " Zebra";
      // The suffix keeps sibling folders distinct when the draws repeat: "Live 2001", then "Live
      // 2001 1".
      std::string path = dir + "/" + name + (f > 0 ? " " + std::to_string(f) : "");
      std::string own = path.substr(dir.size() + 1);
      emit({path, own, EntryKind::folder, 0});
      ++emitted;
      fill(path, depth + 1);
    }
    for (std::size_t f = 0; f < files && emitted < count; ++f) {
      std::size_t e = next() % std::size(extensions);
      std::string name = word() + " " + word() + " " + std::to_string(next() % 1000) + extensions[e];
      if (next() % 20000 == 0) name = "zebra " + name;
      emit({dir + "/" + name, name, kinds[e], static_cast<std::int64_t>(next() % 50'000'000)});
      ++emitted;
    }
  };
  while (emitted < count) {
    for (const char* top : tops) {
      if (emitted >= count) break;
      // The running count makes later top names unique: if the first tree gave 900 entries, the
      // next is "Music 900".
      std::string root = std::string(top) + (emitted > 0 ? " " + std::to_string(emitted) : "");
      emit({root, root, EntryKind::folder, 0});
      ++emitted;
      fill(root, 0);
    }
  }
}

}  // namespace brisek::bench
