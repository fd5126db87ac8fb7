#pragma once

// The catalogue query: one search as the page asks for it, read strictly from JSON.

#include <cstdint>
#include <optional>
#include <string>

#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/EntryKind.h"

namespace brisek::FileCatalog {

/// Free text plus optional filters and a result order. Only ever decoded, never written: the
/// page's object under "query" is decoded strictly (`json::decode<Query>`): "text" and "order"
/// are required, an optional key that is null or missing is absent, a value of the wrong JSON
/// type, a "disk" that is no UUID or a raw value that matches no case exactly fails the whole
/// decoding with `json::DecodingError`; unknown keys are ignored. Nothing is normalised.
///
/// A plain value; any thread may use it.
struct Query {
  enum class Order { path, name, size, modified };
  enum class Cards { withCard, withoutCard };
  enum class Entries { folders, files };

  /// Split at white space into search terms; no terms means no text condition.
  std::string text;
  std::optional<Uuid> disk;
  std::optional<EntryKind> kind;
  std::optional<bool> online;
  std::optional<Cards> cards;
  std::optional<std::int64_t> minBytes;
  Order order = Order::path;
  std::optional<Entries> entries;
  /// The scope folder; absent or empty means the whole disk. Not validated.
  std::optional<std::string> path;
  /// Only true leaves hidden rows out.
  std::optional<bool> hideService;

  friend bool operator==(const Query&, const Query&) = default;

  BRISEK_JSON_FIELDS(Query, text, disk, kind, online, cards, minBytes, order, entries, path,
                     hideService)
};

}  // namespace brisek::FileCatalog

BRISEK_JSON_ENUM(brisek::FileCatalog::Query::Order, {brisek::FileCatalog::Query::Order::path, "path"},
                 {brisek::FileCatalog::Query::Order::name, "name"},
                 {brisek::FileCatalog::Query::Order::size, "size"},
                 {brisek::FileCatalog::Query::Order::modified, "modified"})
BRISEK_JSON_ENUM(brisek::FileCatalog::Query::Cards,
                 {brisek::FileCatalog::Query::Cards::withCard, "withCard"},
                 {brisek::FileCatalog::Query::Cards::withoutCard, "withoutCard"})
BRISEK_JSON_ENUM(brisek::FileCatalog::Query::Entries,
                 {brisek::FileCatalog::Query::Entries::folders, "folders"},
                 {brisek::FileCatalog::Query::Entries::files, "files"})
