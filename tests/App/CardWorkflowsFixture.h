#pragma once

// A library with one registered disk, a folder presented as its mounted volume, and cards made
// on real folders and files of it, each with its own stored snapshot captured from the folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "App/ControllerFixture.h"
#include "BrisekCore/Volumes/SnapshotReader.h"
#include "BrisekCore/Volumes/SnapshotStore.h"

namespace brisek::test {

inline const std::string missingItemText = "Элемент больше не доступен.";
inline const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
inline const std::string invalidLibraryText = "Не удалось открыть библиотеку «Бризека».";
inline const std::string invalidRatingText = "Оценка должна быть числом от 1 до 10.";
inline const std::string changedText =
    "Слепки или выдача изменились. Обновите список файлов и повторите действие.";
inline const std::string kindMismatchText =
    "Выберите папку для карточки папки или файл для карточки файла.";
inline const std::string duplicateText = "Для этого файла или папки уже существует карточка.";

class CardTest : public ControllerTest {
 protected:
  CardTest() { prepare(); }

  /// Opens the library and registers the disk; separate so that a fixture that replaces the
  /// controller can run it again for its own.
  void prepare() {
    store = openNewLibrary();
    volume = mountFolder("aaaa-0001", "disk");
    store->update([&](Library& library) { disk = library.registerVolume(volume); });
    controller->volumes = {volume};
  }

  std::filesystem::path onDisk(const std::string& path) const {
    return volume.root / std::filesystem::path(path);
  }
  /// Writes a file of `bytes` on the disk, with its folders.
  void writeFile(const std::string& path, std::size_t bytes = 10) {
    std::filesystem::create_directories(onDisk(path).parent_path());
    std::ofstream(onDisk(path), std::ios::binary) << std::string(bytes, 'x');
  }

  /// A card on the item at `path` (written beforehand), with its own stored snapshot.
  Media makeCard(const std::string& path, const std::string& title) {
    Snapshot captured = SnapshotReader::capture(volume, path, nullptr);
    std::optional<EntryKind> kind;
    if (captured.root.kind != EntryKind::folder) kind = captured.root.kind;
    Media card(disk.id, path, title, "", Topic{}, "", std::nullopt, captured.root.stats, kind);
    store->update([&](Library& library) { library.save(card); });
    saveSnapshot(*store, card.id, captured);
    return card;
  }

  const Media& card(const Uuid& id) const { return *store->library().findMedia(id); }
  static std::string quoted(const Uuid& id) { return "\"" + id.text() + "\""; }

  /// The stored snapshot files of the library, and its staging files.
  std::vector<std::string> snapshotFiles() const {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(store->snapshots())) {
      names.push_back(item.path().filename().native());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t stagingFiles() const {
    std::size_t count = 0;
    for (const std::string& name : snapshotFiles()) count += name.starts_with(".pending-");
    return count;
  }

  std::shared_ptr<LibraryStore> store;
  MountedVolume volume;
  Disk disk;
};

}  // namespace brisek::test
