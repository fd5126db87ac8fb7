#pragma once

#include <string_view>

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// The online catalogues. `googleBooks` and `tmdb` are older providers whose records may still be
/// stored; they are never searched, refreshed or given artwork.
enum class MetadataProvider { poiskKino, openLibrary, litres, googleBooks, tmdb };

/// The name shown to the user.
constexpr std::string_view label(MetadataProvider provider) {
  switch (provider) {
    case MetadataProvider::poiskKino: return "ПоискКино";
    case MetadataProvider::openLibrary: return "Open Library";
    case MetadataProvider::litres: return "Литрес";
    case MetadataProvider::googleBooks: return "Google Books";
    case MetadataProvider::tmdb: return "TMDB";
  }
  return "";
}

constexpr bool supportsSearch(MetadataProvider provider) {
  return provider == MetadataProvider::poiskKino || provider == MetadataProvider::openLibrary ||
         provider == MetadataProvider::litres;
}

constexpr bool requiresKey(MetadataProvider provider) {
  return provider == MetadataProvider::poiskKino;
}

/// True for the book catalogues (Open Library and the bookstore).
constexpr bool isBookSource(MetadataProvider provider) {
  return provider == MetadataProvider::openLibrary || provider == MetadataProvider::litres;
}

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::MetadataProvider, {brisek::MetadataProvider::poiskKino, "poiskKino"},
                 {brisek::MetadataProvider::openLibrary, "openLibrary"},
                 {brisek::MetadataProvider::litres, "litres"},
                 {brisek::MetadataProvider::googleBooks, "googleBooks"},
                 {brisek::MetadataProvider::tmdb, "tmdb"})
