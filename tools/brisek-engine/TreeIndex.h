#pragma once

// A catalogue index of a folder tree on disk, for the developer commands and benchmarks that
// need catalogue rows without a stored snapshot: each folder given stands for one disk.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BrisekCore/Catalog/FileCatalogIndex.h"
#include "BrisekCore/Catalog/FileCatalogRecords.h"
#include "BrisekCore/Volumes/VolumeTraversal.h"

namespace brisek::tool {

inline EntryKind kindOfName(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return EntryKind::file;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* e : {"mkv", "mp4", "avi", "mov", "m4v", "webm", "ts"}) if (ext == e) return EntryKind::video;
  for (const char* e : {"mp3", "flac", "m4a", "ogg", "opus", "wav", "m4b"}) if (ext == e) return EntryKind::audio;
  for (const char* e : {"jpg", "jpeg", "png", "gif", "heic", "webp", "tif", "tiff"}) if (ext == e) return EntryKind::image;
  return EntryKind::file;
}

/// Walks `root` (never following links, never leaving its device) and indexes every item below
/// it in walk order, folders with the totals of their subtrees.
inline FileCatalog::Index indexDirectory(const std::filesystem::path& root) {
  struct Pending {
    std::string path, name;
    EntryKind kind = EntryKind::other;
    std::int64_t bytes = 0, files = 0, skipped = 0;
    Date modified;
  };
  std::vector<Pending> rows;
  std::vector<std::size_t> open;  // folders whose subtree is being walked, by row
  std::string rootText = std::filesystem::absolute(root).lexically_normal().string();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  VolumeTraversal walk(rootText);
  while (const auto* record = walk.next()) {
    if (record->top) continue;
    std::string relative = record->absolutePath.substr(rootText.size() + 1);
    // Close the folders that this record is not inside of.
    while (!open.empty()) {
      const std::string& folder = rows[open.back()].path;
      if (relative.size() > folder.size() && relative.starts_with(folder) && relative[folder.size()] == '/') break;
      std::size_t done = open.back();
      open.pop_back();
      if (!open.empty()) {
        rows[open.back()].bytes += rows[done].bytes;
        rows[open.back()].files += rows[done].files;
        rows[open.back()].skipped += rows[done].skipped;
      }
    }
    if (record->directory && record->error) {
      // A folder reported again because it could not be entered.
      if (!rows.empty() && rows.back().path == relative) rows.back().skipped += 1;
      continue;
    }
    Pending row;
    row.path = relative;
    row.name = std::string(record->name);
    row.kind = EntryKind::other;
    if (record->info) {
      row.modified = record->info->modified();
      if (record->info->isDirectory()) {
        row.kind = EntryKind::folder;
      } else if (record->info->isSymbolicLink()) {
        row.kind = EntryKind::link;
      } else if (record->info->isRegularFile()) {
        row.kind = kindOfName(row.name);
        row.bytes = record->info->size();
        row.files = 1;
      }
    } else {
      row.skipped = 1;
    }
    if (row.kind != EntryKind::folder && !open.empty()) {
      rows[open.back()].bytes += row.bytes;
      rows[open.back()].files += row.files;
      rows[open.back()].skipped += row.skipped;
    }
    rows.push_back(std::move(row));
    if (rows.back().kind == EntryKind::folder) open.push_back(rows.size() - 1);
  }
  while (!open.empty()) {
    std::size_t done = open.back();
    open.pop_back();
    if (!open.empty()) {
      rows[open.back()].bytes += rows[done].bytes;
      rows[open.back()].files += rows[done].files;
      rows[open.back()].skipped += rows[done].skipped;
    }
  }
  FileCatalog::Index::Builder builder;
  builder.reserve(rows.size(), rows.size() * 48);
  for (const auto& row : rows) {
    builder.add(row.path, row.name, row.kind, row.bytes, row.modified, row.files,
                FileCatalog::isHiddenPath(row.path), row.skipped);
  }
  return builder.finish(Date::now());
}

}  // namespace brisek::tool
