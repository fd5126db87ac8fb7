/*
 * Fills a library in memory with synthetic disks, topics and cards. `fillLibrary` adds the disks
 * and topics first, because `card` picks one of each by the card's index, modulo the list's size;
 * neither list may be empty. Texts and statistics come from the caller's `rng`, which each draw
 * moves on, so adding a draw alters the values after it. IDs, poster names and dates do not use
 * that engine and change from run to run.
 */
#pragma once

// Cards shaped like a user's, for the benchmarks of commands over a whole library: a title of
// about 20 characters, a description of about 1,000, a note, a poster, two watched files, two
// further sources and a film catalogue record with its artwork.

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Library/Library.h"
#include "BrisekCore/Library/Media.h"

namespace brisek::bench {

inline const char* const words[] = {
    "фильм",   "история", "режиссёр",    "герой",  "город",   "время",   "жизнь",
    "любовь",  "война",   "дорога",      "мир",    "человек", "семья",   "тайна",
    "прошлое", "будущее", "путешествие", "друзья", "музыка",  "картина", "сюжет",
    "the",     "story",   "of",          "a",      "man",     "«роман»", "—",
    "2019",    "года",    "съёмки",      "в",      "и",       "на",      "с",
};

// The length is a target, not a limit: the last word may pass it, and the optional second
// paragraph is added uncounted.
inline std::string prose(std::mt19937& rng, std::size_t characters) {
  // Both ends of the distribution are inclusive, hence the -1 that keeps the index inside `words`.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  std::string text;
  std::size_t count = 0;
  while (count < characters) {
    std::string_view word = words[pick(rng)];
    if (!text.empty()) {
      text += rng() % 11 == 0 ? ". " : " ";
      count += 2;
    }
    text += word;
    // Cyrillic letters take two bytes: count characters, not bytes.
    for (unsigned char c : word) count += (c & 0xC0) != 0x80;
  }
  if (rng() % 3 == 0) text += "\n\nВторой абзац: \"цитата\".";
  return text;
}

// The fields are drawn independently, so `mediaFiles` can exceed `files`.
inline MediaStats stats(std::mt19937& rng) {
  MediaStats value;
  value.bytes = static_cast<std::int64_t>(rng() % 50'000'000'000ull);
  value.seconds = static_cast<double>(rng() % 200'000) + 0.25;
  value.files = rng() % 400;
  value.folders = rng() % 20;
  value.mediaFiles = rng() % 300;
  return value;
}

inline Media card(std::mt19937& rng, int index, const std::vector<Disk>& disks,
                  const std::vector<Topic>& topics) {
  const Disk& disk = disks[index % disks.size()];
  // Cards are grouped by hundreds and rated 1 to 10: index 250 lies in "Коллекция 2" as "Фильм
  // 250" and gets 1 + 250 % 10 = 1.
  Media item(disk.id,
             "Фильмы/Коллекция " + std::to_string(index / 100) + "/Фильм " + std::to_string(index),
             "Фильм номер " + std::to_string(index) + " " + prose(rng, 20), "Режиссёр Фамилия",
             topics[index % topics.size()], prose(rng, 1000), 1 + index % 10, stats(rng),
             EntryKind::folder);
  item.notes.push_back(Note(prose(rng, 120), Date::now()));
  item.poster = "poster_" + Uuid::random().text() + ".jpg";
  item.watchedPaths =
      std::vector<std::string>{item.path + "/Серия 01.mkv", item.path + "/Серия 02.mkv"};
  ProviderContent content{
      prose(rng, 20), "Режиссёр", "2019", prose(rng, 300), {"драма", "триллер", "криминал"}, 7.8,
      123456,         10};
  item.external = ProviderMetadata{MetadataProvider::poiskKino,
                                   std::to_string(300000 + index),
                                   "https://www.poiskkino.dev/film/" + std::to_string(index),
                                   content,
                                   Date::now().adding(86400 * 30),
                                   "provider_" + Uuid::random().text() + ".jpg",
                                   Date::now().adding(86400 * 30)};
  std::vector<MediaSource> sources;
  for (int s = 1; s <= 2; ++s) {
    MediaSource source;
    source.id = Uuid::random();
    // With three disks the card and its two sources lie on three different ones: card 4 is on disk
    // 1, its sources on disks 2 and 0.
    source.diskID = disks[(index + s) % disks.size()].id;
    source.path = "Копии/Фильм " + std::to_string(index) + " (" + std::to_string(s) + ")";
    source.kind = EntryKind::folder;
    source.snapshotID = source.id;
    source.linkedAt = Date::now();
    source.stats = stats(rng);
    sources.push_back(std::move(source));
  }
  item.additionalSources = std::move(sources);
  return item;
}

/// Three disks, 40 topics and `count` cards.
inline void fillLibrary(Library& library, int count, std::mt19937& rng) {
  for (int d = 0; d < 3; ++d) {
    Disk disk;
    disk.id = Uuid::random();
    disk.volumeID = "disk-" + std::to_string(d);
    disk.name = "Диск " + std::to_string(d);
    disk.capacity = 4'000'000'000'000;
    library.disks.push_back(disk);
  }
  for (int t = 0; t < 40; ++t) {
    // Twelve first names are shared among 40 topics while the second name stays unique: "Рубрика
    // 3" comes with t = 3, 15, 27 and 39.
    library.topics.emplace_back("Рубрика " + std::to_string(t % 12),
                                "Категория " + std::to_string(t));
  }
  library.media.reserve(count);
  for (int i = 0; i < count; ++i) {
    // `card` chooses from the whole lists, so disks or topics already in the library are used as
    // well.
    library.media.push_back(card(rng, i, library.disks, library.topics));
  }
}

}  // namespace brisek::bench
