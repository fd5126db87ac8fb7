#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Metadata/MetadataMatch.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/MetadataSearchResponse.h"
#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Metadata/ProviderMetadata.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

class MetadataService;

/// The bookstore, read from its public web pages: the rules that recognise store pages and
/// book ids, the loading of one page, the reading of a book page (its JSON-LD record and two
/// texts of the page) into a hit, the refresh of a stored record, and the search over the
/// store's result page.
///
/// Stateless; every operation may run on any thread, several at once. The network operations
/// block, go through the service's HTTP session with the redirect guard, and throw
/// `MetadataError` or `CancellationError`.
class LitresCatalog {
 public:
  LitresCatalog() = delete;

  /// The most bytes of a page; a longer page is refused while it arrives.
  static constexpr std::size_t pageLimit = 2'000'000;
  /// The most JSON-LD blocks read from a page, and the most bytes of one.
  static constexpr std::size_t jsonLDBlocks = 12;
  static constexpr std::size_t jsonLDBytes = 96'000;
  /// The most hits a search returns, and the most book pages it loads.
  static constexpr std::size_t searchMatches = 12;
  static constexpr std::size_t editionLoads = 3;

  struct Page {
    std::string text;
    Url url;
  };

  /// "https", the store's host exactly, no user, password or port.
  static bool isPageURL(const Url& url, const MetadataSettings& settings);
  /// The book id of a store page "/" kind "/" slug "/" last, kind "book" or "audiobook", whose
  /// last component ends (after its last "-") in 1 to 12 ASCII digits.
  static std::optional<std::string> bookID(const Url& url, const MetadataSettings& settings);

  /// Loads one store page: its UTF-8 text and the URL that finally answered.
  static Page loadPage(const Url& url, const MetadataService& service, std::stop_token stop);
  /// Loads a book page and reads its hit; a redirect to another book fails.
  static MetadataMatch loadEdition(const Url& url, const MetadataService& service,
                                   std::stop_token stop);
  /// The contents of the page's JSON-LD script elements, at most `jsonLDBlocks`, in order.
  static std::vector<std::string> jsonLD(std::string_view page);
  /// The page text without its script elements.
  static std::string removingScripts(std::string_view page);
  /// The hit of a book page from its final URL, JSON-LD texts, description and subtitle.
  static MetadataMatch edition(const Url& url, const std::vector<std::string>& documents,
                               const std::optional<std::string>& description,
                               const std::optional<std::string>& subtitle,
                               const MetadataService& service);
  /// Reloads a stored bookstore record from its link.
  static MetadataMatch refresh(const ProviderMetadata& stored, const MetadataService& service,
                               std::stop_token stop);

  /// The URL a search loads: a pasted book page as it is, else the store's search page for the
  /// title without its edition note (or the ISBN).
  static Url searchURL(const MetadataQuery& query, const MetadataSettings& settings);
  /// Searches the store.
  static MetadataSearchResponse search(const MetadataQuery& query, const MetadataService& service,
                                       std::stop_token stop);
};

}  // namespace brisek
