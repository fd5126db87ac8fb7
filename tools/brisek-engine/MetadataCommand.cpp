/*
 * Takes the first argument as the subcommand and hands the remaining ones to it. One subcommand
 * derives a query from a path and prints it; the other sends a query to a provider through
 * MetadataService and prints the matches. Both look the provider up by its raw name and treat an
 * unknown one as a usage error.
 */
#include <iostream>

#include "BrisekCore/Metadata/MetadataKeys.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "Command.h"

namespace brisek::tool {

namespace {

std::optional<MetadataProvider> providerNamed(const std::string& name) {
  return json::fromRawValue<MetadataProvider>(name);
}

/// metadata suggest PATH [PROVIDER]: the query derived from a file or folder name (and, for a
/// book provider, from the book file when PATH names one).
int suggest(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.size() > 2) throw UsageError{"expected PATH [PROVIDER]"};
  // Used when no provider is given. A name that is given but unknown is refused and does not fall
  // back to this one.
  MetadataProvider provider = MetadataProvider::poiskKino;
  if (arguments.size() == 2) {
    auto named = providerNamed(arguments[1]);
    if (!named) throw UsageError{"unknown provider " + arguments[1]};
    provider = *named;
  }
  std::optional<std::filesystem::path> local;
  std::error_code error;
  // With an error_code a path that does not exist gives false instead of throwing, so PATH may be
  // a mere name with no file behind it. For such a name, and for a folder, local stays empty.
  if (std::filesystem::is_regular_file(arguments[0], error)) local = arguments[0];
  std::cout << json::encodeText(MetadataQuery::suggestion(arguments[0], "", local, provider))
            << "\n";
  return 0;
}

/// metadata search [--trust PEM] [--connect-to RULE]... PROVIDER TEXT: one search, printed as
/// JSON; the film catalogue's key comes from the keyring. The options point the catalogue hosts
/// at a test server.
int search(const std::vector<std::string>& arguments) {
  MetadataSettings settings = MetadataSettings::standard();
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // An option counts only when a value follows it; in last place it falls through to the
    // positional arguments. When this one is repeated the last value wins, while each --connect-to
    // adds a rule.
    if (arguments[i] == "--trust" && i + 1 < arguments.size()) {
      settings.trustedCertificates = arguments[++i];
    } else if (arguments[i] == "--connect-to" && i + 1 < arguments.size()) {
      settings.connectTo.push_back(arguments[++i]);
    } else if (arguments[i] == "--hosts-from" && i + 1 < arguments.size()) {
      // "film,filmSite,book,bookCover,store,storeCover": test hosts in one argument.
      std::vector<std::string> names;
      std::string_view list = arguments[++i];
      // Empty pieces are kept, so that each name stays in its position: "a,,b" gives three names,
      // the middle one empty. The last piece is added before the loop ends, and a list without a
      // comma gives one name.
      while (true) {
        auto comma = list.find(',');
        names.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      if (names.size() != 6) throw UsageError{"--hosts-from needs six host names"};
      settings.filmApiHost = names[0];
      settings.filmSiteHost = names[1];
      settings.bookApiHost = names[2];
      settings.bookCoverHost = names[3];
      settings.storeHost = names[4];
      settings.storeCoverHost = names[5];
    } else {
      rest.push_back(arguments[i]);
    }
  }
  // Counted after the loop, so the options may stand before, between or after the two positional
  // arguments.
  if (rest.size() != 2) throw UsageError{"expected PROVIDER TEXT"};
  auto provider = providerNamed(rest[0]);
  if (!provider) throw UsageError{"unknown provider " + rest[0]};
  try {
    std::string key;
    // The key is looked up only for a provider that requires one. When none is stored, an empty
    // key is passed on and the search still runs.
    if (requiresKey(*provider)) key = MetadataKeys::read(*provider).value_or("");
    MetadataService service(settings);
    auto response = service.search(*provider, MetadataQuery(rest[1], "", "", ""), key, {});
    json::Value out = json::Value::object();
    out["matches"] = json::encode(response.matches);
    out["missingISBN"] = response.missingISBN;
    out["broaderEditionSearch"] = response.broaderEditionSearch;
    // Written only when there is a title, so a reader must expect the key to be absent; the three
    // keys above are in every reply.
    if (response.bookTitle) out["bookTitle"] = *response.bookTitle;
    std::cout << json::dump(out) << "\n";
    return 0;
  } catch (const MetadataError& error) {
    std::cerr << error.errorDescription() << "\n";
    return 1;
  }
}

int metadata(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw UsageError{"expected suggest or search"};
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (arguments[0] == "suggest") return suggest(rest);
  if (arguments[0] == "search") return search(rest);
  throw UsageError{"unknown subcommand " + arguments[0]};
}

const Command::Registration registration(
    "metadata",
    "suggest PATH [PROVIDER] | search [--trust PEM] [--connect-to RULE]... "
    "[--hosts-from LIST] PROVIDER TEXT",
    "derives a search query from a name, or searches an online catalogue", metadata);

}  // namespace

}  // namespace brisek::tool
