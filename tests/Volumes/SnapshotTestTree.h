#pragma once

// The example tree of the query tests, built in code: root "" with A (folder) and z.mkv; A with
// A/B (folder), A/.DS_Store and A/x.mkv; A/B with A/B/1.mkv and A/B/2.mkv. Every entry is
// recorded, nothing skipped, lists in this order.

#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek::test {

inline Entry treeEntry(std::string path, EntryKind kind, std::int64_t bytes = 10) {
  Entry entry;
  auto slash = path.rfind('/');
  entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
  entry.path = std::move(path);
  entry.kind = kind;
  entry.modified = Date{1000};
  entry.stats.bytes = bytes;
  entry.stats.files = kind == EntryKind::folder ? 0 : 1;
  return entry;
}

inline Snapshot exampleTree() {
  Entry root = treeEntry("", EntryKind::folder, 50);
  root.stats.files = 5;
  Snapshot snapshot(Date{2000}, root);
  Entry a = treeEntry("A", EntryKind::folder, 40);
  a.stats.files = 4;
  Entry b = treeEntry("A/B", EntryKind::folder, 20);
  b.stats.files = 2;
  snapshot.setEntry(a);
  snapshot.setEntry(treeEntry("z.mkv", EntryKind::video));
  snapshot.setEntry(b);
  snapshot.setEntry(treeEntry("A/.DS_Store", EntryKind::file));
  snapshot.setEntry(treeEntry("A/x.mkv", EntryKind::video));
  snapshot.setEntry(treeEntry("A/B/1.mkv", EntryKind::video));
  snapshot.setEntry(treeEntry("A/B/2.mkv", EntryKind::video));
  snapshot.setChildren("", std::vector<std::string>{"A", "z.mkv"});
  snapshot.setChildren("A", std::vector<std::string>{"A/B", "A/.DS_Store", "A/x.mkv"});
  snapshot.setChildren("A/B", std::vector<std::string>{"A/B/1.mkv", "A/B/2.mkv"});
  snapshot.unreadablePaths = PathSet{};
  return snapshot;
}

inline std::vector<std::string> pathsOf(const std::vector<Entry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

}  // namespace brisek::test
