#pragma once

#include <cstdint>
#include <vector>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Volumes/Entry.h"

namespace brisek {

/// One page cut from a list of entries: its rows in list order, the length of the whole list
/// and the offset at which the next page starts.
struct EntryPage {
  std::vector<Entry> rows;
  std::int64_t total = 0;
  std::int64_t nextOffset = 0;

  friend bool operator==(const EntryPage&, const EntryPage&) = default;

  BRISEK_JSON_FIELDS(EntryPage, rows, total, nextOffset)
};

}  // namespace brisek
