/*
 * Sends catalogue requests, checks the replies and turns them into hits that carry an expiry date.
 * `search` and `refetch` choose the provider; film work is done here, while book and bookstore
 * work is handed on. JSON requests go through `requestReply`, which checks the key, waits for a
 * book slot, sends, and then checks host and status before `request` decodes the body.
 * `storageExpiration` then turns the reply's cache directives into the date stored with each hit.
 * The settings are shared as a const object, so copies of the service read the same values.
 */
#include "BrisekCore/Metadata/MetadataService.h"

#include <charconv>

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Metadata/LitresCatalog.h"
#include "BrisekCore/Metadata/MetadataRedirectGuard.h"
#include "BrisekCore/Metadata/PoiskKinoMovie.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

/// Reads the whole text as a base-10 integer; a leading "+" or "-" is accepted.
std::optional<std::int64_t> readInteger(std::string_view text) {
  // `std::from_chars` takes a leading "-" but not a "+", so the plus is removed here. A second
  // sign must be refused by hand, or "+-5" would read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both checks are needed: the error code catches overflow and text without digits, the end
  // pointer catches a tail, as in "12a".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Changes only A to Z, whatever the locale; other bytes, UTF-8 sequences included, stay as they
// are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// A key goes into a header line as it is, so a control character in it (a line break above
/// all) could add headers of its own; such a key is refused before anything is sent.
bool isSendableKey(std::string_view key) {
  // Read as unsigned, so bytes from 0x80 up pass; as signed characters they would be negative and
  // fall under the 0x20 test.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The default session is built from `*settings_`, which works because `settings_` is declared
// before `session_` in the class; members are initialised in declaration order. Reordering them
// there would read an empty pointer.
MetadataService::MetadataService(MetadataSettings settings, std::shared_ptr<HttpSession> session,
                                 std::shared_ptr<BookRequestSpacing> bookRequests)
    : settings_(std::make_shared<const MetadataSettings>(std::move(settings))),
      session_(session ? std::move(session) : std::make_shared<HttpSession>(*settings_)),
      bookRequests_(bookRequests ? std::move(bookRequests)
                                 : std::make_shared<BookRequestSpacing>()) {}

// Errors are raised in order of cost: the key and the address are checked before a book slot is
// waited for or anything is sent. The bookstore and the older providers have no JSON host here and
// end in `legacyProvider`.
HttpReply MetadataService::requestReply(MetadataProvider provider, std::string_view path,
                                        const std::vector<Url::QueryItem>& fields,
                                        const std::string& key, std::stop_token stop) const {
  std::string host;
  switch (provider) {
    case MetadataProvider::poiskKino:
      if (key.empty() || !isSendableKey(key)) throw MetadataError::missingKey(provider);
      host = settings_->filmApiHost;
      break;
    case MetadataProvider::openLibrary: host = settings_->bookApiHost; break;
    default: throw MetadataError::legacyProvider();
  }
  auto url = Url::build("https", host, path, fields);
  if (!url) throw MetadataError::invalidResponse();

  HttpRequest request{*url};
  request.headers.emplace_back("Accept", "application/json");
  request.bodyLimit = jsonBodyLimit;
  request.totalTimeoutSeconds = 60;
  request.useCache = true;
  // Judges each hop while the transfer runs, so the key header is not carried to another host.
  request.redirectAllowed = &MetadataRedirectGuard::allows;
  if (provider == MetadataProvider::openLibrary) {
    request.headers.emplace_back("User-Agent", settings_->bookUserAgent());
    // The wait comes directly before the fetch, so a request that fails the checks above uses up
    // no slot.
    bookRequests_->wait(stop);
  } else {
    request.headers.emplace_back("X-API-KEY", key);
  }

  HttpReply reply;
  try {
    reply = session_->fetch(request, stop);
  } catch (const CancellationError&) {
    // Cancellation passes through unchanged, so that a stopped request is not reported to the user
    // as being offline.
    throw;
  } catch (const HttpSession::TransferError& error) {
    // An oversized body means the server was reached, so it counts as a bad reply; the other
    // transfer failures are reported as offline.
    if (error.kind() == HttpSession::TransferError::Kind::tooLarge) {
      throw MetadataError::invalidResponse();
    }
    throw MetadataError::offline(provider);
  } catch (const std::invalid_argument&) {
    throw MetadataError::invalidResponse();
  }
  // Compares where the transfer ended with the host first asked for, independently of the redirect
  // rule. It comes before the status check, so a reply from elsewhere is `invalidResponse` even
  // when its status is an error.
  auto final = Url::parse(reply.url);
  if (!final || final->host().empty() || final->host() != url->host()) {
    throw MetadataError::invalidResponse();
  }
  if (reply.status < 200 || reply.status > 299) {
    throw MetadataError::request(provider, reply.status);
  }
  return reply;
}

// `now` is a parameter, so the result depends only on the reply and the given time. With
// "max-age=3600" and an "Age" of 600, it lies 3000 seconds after `now`.
std::optional<Date> MetadataService::cacheExpiration(const HttpReply& reply, Date now) {
  auto lifetime = reply.freshnessLifetime();
  if (!lifetime) return std::nullopt;
  return now.adding(*lifetime);
}

std::optional<Date> MetadataService::storageExpiration(const HttpReply& reply) {
  auto directives = reply.cacheDirectives();
  bool hasMaxAge = false;
  for (const auto& directive : directives) {
    // Matching by prefix also catches forms with an argument, such as no-cache="Set-Cookie". A
    // prohibition wins over any "max-age" in the same reply, whichever comes first.
    if (directive.starts_with("no-store") || directive.starts_with("no-cache")) {
      return distantPast;
    }
    if (directive.starts_with("max-age=")) hasMaxAge = true;
  }
  // Tells a reply that says nothing (no limit) from one whose "max-age" cannot be read. The latter
  // falls to the distant past below, so a garbled limit never becomes an unlimited one.
  if (!hasMaxAge) return std::nullopt;
  return cacheExpiration(reply, Date::now()).value_or(distantPast);
}

bool MetadataService::isArtworkURL(const Url& url, MetadataProvider provider) const {
  if (url.scheme() != "https") return false;
  if (url.user() || url.password() || url.port()) return false;
  if (url.host().empty()) return false;
  // Host names do not depend on case, but the comparisons below are exact, so the hosts in the
  // settings must be in lower case. A subdomain of a listed host does not match.
  std::string host = asciiLower(url.host());
  switch (provider) {
    case MetadataProvider::poiskKino:
      for (const auto& allowed : settings_->filmPosterHosts) {
        if (host == allowed) return true;
      }
      return false;
    case MetadataProvider::openLibrary: return host == settings_->bookCoverHost;
    case MetadataProvider::litres:
      // The closing slash matters: "/pub/c/1.jpg" passes, "/pub/cover/1.jpg" does not. The path is
      // compared with its case.
      return host == settings_->storeCoverHost && url.path().starts_with("/pub/c/");
    case MetadataProvider::googleBooks:
    case MetadataProvider::tmdb: return false;
  }
  return false;
}

MetadataSearchResponse MetadataService::search(MetadataProvider provider,
                                               const MetadataQuery& query,
                                               const std::string& key,
                                               std::stop_token stop) const {
  switch (provider) {
    case MetadataProvider::poiskKino: return searchFilms(query, key, std::move(stop));
    case MetadataProvider::openLibrary: return searchBooks(query, std::move(stop));
    case MetadataProvider::litres: return LitresCatalog::search(query, *this, std::move(stop));
    // The older providers leave the switch and reach the throw; with no default label, the
    // compiler can warn when a new provider is not handled.
    case MetadataProvider::googleBooks:
    case MetadataProvider::tmdb: break;
  }
  throw MetadataError::legacyProvider();
}

MetadataMatch MetadataService::refetch(const ProviderMetadata& stored, const std::string& key,
                                       std::stop_token stop) const {
  switch (stored.provider) {
    case MetadataProvider::poiskKino: {
      // `movieDetails` takes a hit, so the stored link is wrapped in one without a poster; the new
      // poster address comes from the reply.
      MetadataMatch match{stored, std::nullopt};
      return movieDetails(match, key, std::move(stop));
    }
    case MetadataProvider::openLibrary: return refreshWork(stored, std::move(stop));
    case MetadataProvider::litres: return LitresCatalog::refresh(stored, *this, std::move(stop));
    case MetadataProvider::googleBooks:
    case MetadataProvider::tmdb: break;
  }
  throw MetadataError::legacyProvider();
}

// ---- The film catalogue ------------------------------------------------------------------------

MetadataSearchResponse MetadataService::searchFilms(const MetadataQuery& query,
                                                    const std::string& key,
                                                    std::stop_token stop) const {
  // The last non-empty piece between slashes and backslashes, on one line, at most 250
  // characters.
  std::string_view last;
  std::size_t start = 0;
  const std::string& title = query.title;
  // Runs one step past the last character so that the end closes a piece too. Empty pieces leave
  // `last` alone: "A/B/" gives "B", and a title of slashes only gives nothing and ends in
  // `emptyQuery`.
  for (std::size_t i = 0; i <= title.size(); ++i) {
    if (i == title.size() || title[i] == '/' || title[i] == '\\') {
      if (i > start) last = std::string_view(title).substr(start, i - start);
      start = i + 1;
    }
  }
  std::string text(last);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  // Counted in whole characters, not bytes, so the cut cannot split a Cyrillic letter. The local
  // `text` does not hide the namespace, because a name before "::" is looked up only among
  // namespaces and types.
  text = std::string(text::graphemePrefix(text, 250));
  if (text.empty()) throw MetadataError::emptyQuery();

  // A year that is not four characters long, or does not read as a number, such as "199x", is
  // ignored rather than refused.
  std::optional<std::int64_t> yearFilter;
  if (text::graphemeCount(query.year) == 4) yearFilter = readInteger(query.year);

  auto [list, reply] = request<PoiskKinoList>(
      MetadataProvider::poiskKino, "/v1.5/movie/search",
      {{"query", text}, {"limit", yearFilter ? "50" : "12"}}, key, std::move(stop));
  auto expiration = storageExpiration(reply);
  MetadataSearchResponse response;
  for (const auto& movie : list.docs) {
    // Skipped films do not count towards the 12 hits, so later films can still fill the list.
    if (yearFilter && movie.year != yearFilter) continue;
    auto match = movie.match(expiration, *settings_);
    if (!match) continue;
    response.matches.push_back(std::move(*match));
    if (response.matches.size() == 12) break;
  }
  return response;
}

MetadataMatch MetadataService::movieDetails(const MetadataMatch& match, const std::string& key,
                                            std::stop_token stop) const {
  if (match.details.provider != MetadataProvider::poiskKino) {
    throw MetadataError::invalidResponse();
  }
  // The identifier is stored text; reading it as a number and writing it out again means only
  // digits reach the path. "+12" becomes "12", while "12/x", "0" and "-3" are refused.
  auto id = readInteger(match.details.identifier);
  if (!id || *id <= 0) throw MetadataError::invalidResponse();
  auto [movie, reply] = request<PoiskKinoMovie>(MetadataProvider::poiskKino,
                                                "/v1.5/movie/" + std::to_string(*id), {}, key,
                                                std::move(stop));
  // A reply about another film must not overwrite the card's data, even if it is otherwise valid.
  if (movie.id != *id) throw MetadataError::invalidResponse();
  auto result = movie.match(storageExpiration(reply), *settings_);
  if (!result) throw MetadataError::invalidResponse();
  return *result;
}

}  // namespace brisek
