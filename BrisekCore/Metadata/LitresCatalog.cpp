/*
 * Turns the pages of a book store into catalogue matches, for a text search, a pasted book link or
 * a stored record. Each page goes through `loadPage`, which turns failures into `MetadataError`. A
 * book page is then read twice: `jsonLD` pulls the embedded records from the raw text, while
 * `parsePage` strips the scripts and builds the tree for XPath queries; `edition` merges both. A
 * search page yields plain matches from its cards, and `search` loads full editions only when an
 * ISBN or several equal titles call for them. The book number that `bookID` reads from an address
 * ties links, records, covers and stored data together.
 */
#include "BrisekCore/Metadata/LitresCatalog.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "BrisekCore/Metadata/BookSearchTerms.h"
#include "BrisekCore/Metadata/HtmlDocument.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Metadata/MetadataRedirectGuard.h"
#include "BrisekCore/Metadata/MetadataService.h"
#include "BrisekCore/Support/BoundedTaskGroup.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

// ---- Script elements, found by a linear scan ---------------------------------------------------
//
// The page text is the store's, so it may be hostile. A backtracking regular expression for
// "<script ...>...</script>" takes quadratic time on a page full of unclosed script tags; these
// scanners give the same matches with every search moving forward only.

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

/// Where `word` (lower-case ASCII) ends when it starts at `at`, compared as the case-insensitive
/// patterns compare: ASCII letters in either case, and the two characters whose case folding is
/// an ASCII letter, U+017F for "s" and U+212A for "k".
std::optional<std::size_t> matchWord(std::string_view text, std::size_t at, std::string_view word) {
  // `at` counts bytes of the text, not letters of the word, because the two special characters
  // take two and three bytes: "script" written with U+017F ends 7 bytes after its start, not 6.
  // Callers must therefore go on from the returned position and never add the word's length
  // themselves.
  for (char wanted : word) {
    if (at >= text.size()) return std::nullopt;
    if (lowerAscii(text[at]) == wanted) {
      ++at;
    } else if (wanted == 's' && text.substr(at, 2) == "\xc5\xbf") {
      at += 2;
    } else if (wanted == 'k' && text.substr(at, 3) == "\xe2\x84\xaa") {
      at += 3;
    } else {
      return std::nullopt;
    }
  }
  return at;
}

/// The code point at `at` and the position after it.
std::pair<char32_t, std::size_t> codePointAt(std::string_view text, std::size_t at) {
  std::size_t next = at;
  char32_t c = text::nextCodePoint(text, next);
  return {c, next};
}

/// The start of the code point that ends at `end` (> 0).
std::size_t previousStart(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  // Steps back over UTF-8 continuation bytes, four bytes in all at the most. For "é" (c3 a9)
  // ending at 2 it starts at 1, sees a continuation byte and moves to 0; decoding from there ends
  // at 2 again, so 0 is the answer. When decoding does not end exactly at `end`, one byte is
  // taken, so a backward walk still makes progress.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
    --start;
  }
  if (codePointAt(text, start).second != end) return end - 1;  // malformed: one byte
  return start;
}

/// The patterns' word characters: letters, marks, decimal digits, connectors, ZWNJ and ZWJ.
bool isWordCharacter(char32_t c) {
  auto code = static_cast<UChar32>(c);
  return c == 0x200c || c == 0x200d || u_hasBinaryProperty(code, UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(code) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

/// Characters that a word boundary looks through: grapheme extenders and format characters.
bool isTransparent(char32_t c) {
  auto code = static_cast<UChar32>(c);
  return u_hasBinaryProperty(code, UCHAR_GRAPHEME_EXTEND) || u_charType(code) == U_FORMAT_CHAR;
}

/// A word boundary at `at` ("\b"): never before a transparent character; otherwise the word
/// character test differs between the character at `at` (none at the end) and the nearest
/// character before it that is not transparent (none at the start).
bool isWordBoundary(std::string_view text, std::size_t at) {
  // At the end of the text `here` stays false, so "<script" as the very last characters still ends
  // at a boundary. In "<scripts" both sides are word characters and there is none.
  bool here = false;
  if (at < text.size()) {
    char32_t c = codePointAt(text, at).first;
    if (isTransparent(c)) return false;
    here = isWordCharacter(c);
  }
  bool before = false;
  // Walks back past transparent characters to the one they belong to, so a letter followed by a
  // combining accent still counts as a letter before `at`.
  for (std::size_t end = at; end > 0;) {
    std::size_t start = previousStart(text, end);
    char32_t c = codePointAt(text, start).first;
    if (!isTransparent(c)) {
      before = isWordCharacter(c);
      break;
    }
    end = start;
  }
  return here != before;
}

/// The position after a run of white space ("\s*": the Unicode White_Space characters).
std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    auto [c, next] = codePointAt(text, at);
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) break;
    at = next;
  }
  return at;
}

/// Finds, from increasing or repeated positions, the next place where a fixed test holds; each
/// answer is remembered together with the range it covers, so the text is scanned once.
template <class Test>
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, Test test) : text_(text), test_(test) {}

  /// The first position at or after `from` where the test holds, with the end it reports.
  std::optional<std::pair<std::size_t, std::size_t>> next(std::size_t from) {
    // The old answer still holds when `from` lies between the start of the last search and its
    // hit: after a search from 0 that hit 50, a call with 30 returns 50 at once, and 51 scans on.
    // After a search without a hit, every later `from` has none either. A `from` before `start_`
    // scans again, so the linear cost depends on callers moving forward only.
    if (searched_ && from >= start_ && (!found_ || from <= found_->first)) return found_;
    start_ = from;
    searched_ = true;
    found_.reset();
    // The test is called only with `at` inside the text, which is why the tests below may read
    // `text[at]` without checking.
    for (std::size_t at = from; at < text_.size(); ++at) {
      if (auto end = test_(text_, at)) {
        found_ = std::pair{at, *end};
        break;
      }
    }
    return found_;
  }

 private:
  // Only a view is held, so the page text must outlive the finder.
  std::string_view text_;
  Test test_;
  bool searched_ = false;
  // Where the last real search began; the remembered answer says nothing about positions before
  // it.
  std::size_t start_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> found_;
};

/// "<script" followed by a word boundary; reports the end of "<script".
std::optional<std::size_t> scriptOpening(std::string_view text, std::size_t at) {
  if (text[at] != '<') return std::nullopt;
  auto end = matchWord(text, at + 1, "script");
  // The boundary keeps longer names such as "<scripts" out. The reported end lies before the
  // attributes, so the search for ">" starts right behind the name.
  if (!end || !isWordBoundary(text, *end)) return std::nullopt;
  return end;
}

/// "</script" with optional white space and ">"; reports the end after ">".
std::optional<std::size_t> scriptClosing(std::string_view text, std::size_t at) {
  if (text[at] != '<') return std::nullopt;
  auto end = matchWord(text, at + 1, "/script");
  if (!end) return std::nullopt;
  // "</script >" closes a script, "</script x>" does not, because only white space may stand
  // before the ">".
  std::size_t i = skipSpace(text, *end);
  if (i < text.size() && text[i] == '>') return i + 1;
  return std::nullopt;
}

std::optional<std::size_t> greaterThan(std::string_view text, std::size_t at) {
  if (text[at] == '>') return at + 1;
  return std::nullopt;
}

/// `\btype\s*=\s*["']application/ld\+json["']` at `at`.
std::optional<std::size_t> jsonLDType(std::string_view text, std::size_t at) {
  // The word is compared first because it fails at once on nearly any other text; the boundary
  // check, which may walk backwards, then runs only where "type" really stands. It rejects names
  // such as "subtype".
  auto end = matchWord(text, at, "type");
  if (!end || !isWordBoundary(text, at)) return std::nullopt;
  std::size_t i = skipSpace(text, *end);
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  i = skipSpace(text, i + 1);
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
  auto value = matchWord(text, i + 1, "application/ld+json");
  // Either quote character is accepted on each side, so the two need not be the same kind.
  if (!value || *value >= text.size() || (text[*value] != '"' && text[*value] != '\'')) {
    return std::nullopt;
  }
  return *value + 1;
}

std::string trimmedText(std::string_view text) { return std::string(text::trimmed(text)); }

// ---- The JSON-LD record of a book page ---------------------------------------------------------

struct Book {
  std::string type;
  std::string name;
  Url url;
  std::optional<std::string> description;
  // Kept as the record gives it; `edition` decides whether it may be used as the cover.
  std::optional<Url> image;
  std::vector<std::string> authors;
  std::optional<std::string> isbn;
  std::optional<std::string> bookEdition;
  // Free text or a number written out; empty when the record has no usable date. `yearOf` takes
  // the year from it.
  std::string datePublished;
};

/// Decodes one JSON-LD text strictly (required keys present and of their type, optional keys
/// absent, null or of their type); only the authors and the publication date are lenient.
std::optional<Book> decodeBook(const std::string& text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto requiredString = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // An absent optional key and one of the wrong type both give no value, so this flag tells them
  // apart. It is checked once, after the last optional key has been read, and then rejects the
  // whole record.
  bool malformed = false;
  auto optionalString = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      malformed = true;
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto type = requiredString("@type");
  auto name = requiredString("name");
  auto urlText = requiredString("url");
  if (!type || !name || !urlText) return std::nullopt;
  auto url = Url::parse(*urlText);
  if (!url) return std::nullopt;
  Book book{*type, *name, *url, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt, {}};
  book.description = optionalString("description");
  if (auto image = optionalString("image")) {
    book.image = Url::parse(*image);
    // An image address that does not parse rejects the record, whereas a missing or null image is
    // fine.
    if (!book.image) return std::nullopt;
  }
  book.isbn = optionalString("isbn");
  book.bookEdition = optionalString("bookEdition");
  if (malformed) return std::nullopt;

  if (auto it = value.find("author"); it != value.end()) {
    auto personName = [](const json::Value& person) -> std::optional<std::string> {
      if (!person.is_object()) return std::nullopt;
      auto name = person.find("name");
      if (name == person.end() || !name->is_string()) return std::nullopt;
      return name->get<std::string>();
    };
    // "author" may be one object or an array of them. In an array a single entry without a string
    // name empties the whole list, so the authors are either complete or absent. Another shape,
    // such as a plain string, leaves the list empty without rejecting the record.
    if (auto single = personName(*it)) {
      book.authors.push_back(*single);
    } else if (it->is_array()) {
      for (const auto& person : *it) {
        auto each = personName(person);
        if (!each) {
          book.authors.clear();
          break;
        }
        book.authors.push_back(*each);
      }
    }
  }
  if (auto it = value.find("datePublished"); it != value.end()) {
    if (it->is_string()) {
      book.datePublished = it->get<std::string>();
    } else if (it->is_number_integer() || it->is_number_unsigned()) {
      book.datePublished = it->dump();
    } else if (it->is_number_float()) {
      double number = it->get<double>();
      // Accepts whole numbers written as floats, so 2019.0 becomes "2019" while 2019.5 leaves the
      // date empty. The limit of 1e15 keeps the cast inside the range of `long long`, and
      // `isfinite` keeps out infinities and NaN.
      if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 1e15) {
        book.datePublished = std::to_string(static_cast<long long>(number));
      }
    }
  }
  return book;
}

/// The first four characters when there are four and each is a number.
std::string yearOf(std::string_view date) {
  // "2019-05-01" gives "2019"; "12.05.2019" gives nothing, because its first four characters
  // contain a dot; "201" is too short. The length is counted in graphemes but the check runs over
  // code points, so a digit with a combining mark is refused as well.
  std::string_view prefix = text::graphemePrefix(date, 4);
  if (text::graphemeCount(prefix) != 4) return {};
  for (std::size_t i = 0; i < prefix.size();) {
    char32_t c = text::nextCodePoint(prefix, i);
    auto category = u_charType(static_cast<UChar32>(c));
    if (category != U_DECIMAL_DIGIT_NUMBER && category != U_LETTER_NUMBER &&
        category != U_OTHER_NUMBER) {
      return {};
    }
  }
  return std::string(prefix);
}

bool coverNamesBook(const Url& url, const std::string& id, const MetadataService& service) {
  // Both conditions must hold: the service accepts the address as artwork of this provider, and
  // the file name without its extension is the book number. For book 12345 a cover named
  // "12345.jpg" passes and "67890.jpg" does not, so a match never shows the picture of another
  // number.
  return service.isArtworkURL(url, MetadataProvider::litres) &&
         Url::deletingPathExtension(url.lastPathComponent()) == id;
}

HtmlDocument parsePage(std::string_view text) {
  // The tree built here no longer contains the script elements that were removed, so JSON-LD has
  // to be read from the raw page text and not from this document.
  auto document = HtmlDocument::parse(LitresCatalog::removingScripts(text));
  if (!document) throw MetadataError::invalidResponse();
  return std::move(*document);
}

std::string foldedTitle(std::string_view title) {
  // Lower-casing comes first, so that only the small "ё" has to be replaced: "Ёлка" and "Елка"
  // both become "елка". The result serves for comparing titles and is not shown.
  std::string lower = text::lowercased(title);
  std::string out;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t start = i;
    char32_t c = text::nextCodePoint(lower, i);
    if (c == U'ё') {
      out += "е";
    } else {
      out.append(lower, start, i - start);
    }
  }
  return out;
}

}  // namespace

// ---- Store pages -------------------------------------------------------------------------------

bool LitresCatalog::isPageURL(const Url& url, const MetadataSettings& settings) {
  // The host must equal the configured one exactly, so a subdomain is refused. The same rule is
  // applied to the address asked for, to the one that answered and to the links inside records and
  // search cards.
  return url.scheme() == "https" && url.host() == settings.storeHost && !url.user() &&
         !url.password() && !url.port();
}

std::optional<std::string> LitresCatalog::bookID(const Url& url, const MetadataSettings& settings) {
  if (!isPageURL(url, settings)) return std::nullopt;
  auto components = url.pathComponents();
  // The path has the form "/book/<anything>/<name>-<number>", or "audiobook" in place of "book";
  // the third component is not looked at.
  if (components.size() != 4 || components[0] != "/") return std::nullopt;
  if (components[1] != "book" && components[1] != "audiobook") return std::nullopt;
  std::string_view last = components[3];
  std::string_view piece;
  std::size_t start = 0;
  // Keeps the last non-empty piece between hyphens; the extra round at `i == last.size()` closes
  // the final piece. "some-title-12345" and "some-title-12345-" both give "12345", while
  // "title-12345-part" gives "part", which the digit check below refuses.
  for (std::size_t i = 0; i <= last.size(); ++i) {
    if (i == last.size() || last[i] == '-') {
      if (i > start) piece = last.substr(start, i - start);
      start = i + 1;
    }
  }
  if (piece.empty() || piece.size() > 12) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The number stays text, so leading zeros count when two numbers are compared.
  return std::string(piece);
}

LitresCatalog::Page LitresCatalog::loadPage(const Url& url, const MetadataService& service,
                                            std::stop_token stop) {
  HttpRequest request{url};
  request.headers = {{"Accept", "text/html"}, {"User-Agent", service.settings().bookUserAgent()}};
  request.bodyLimit = pageLimit;
  request.totalTimeoutSeconds = 60;
  // Opening a found book or refreshing it soon after may be answered from the session's memory, as
  // far as the server's caching headers allow.
  request.useCache = true;
  request.redirectAllowed = &MetadataRedirectGuard::allows;
  HttpReply reply;
  try {
    reply = service.session().fetch(request, stop);
  } catch (const CancellationError&) {
    // Cancellation passes through unchanged, so callers can tell a stopped load from a failed one.
    throw;
  } catch (const HttpSession::TransferError& error) {
    // A body over the limit means that the store did answer, so it counts as an invalid response;
    // any other transfer failure is reported as being offline.
    if (error.kind() == HttpSession::TransferError::Kind::tooLarge) {
      throw MetadataError::invalidResponse();
    }
    throw MetadataError::offline(MetadataProvider::litres);
  } catch (const std::invalid_argument&) {
    throw MetadataError::invalidResponse();
  }
  auto final = Url::parse(reply.url);
  // Checked before the status, on the address that finally answered. When the redirect rule
  // refuses a hop, the session returns the 3xx reply of the earlier address, which then fails the
  // status check below and is reported with its number.
  if (!final || !isPageURL(*final, service.settings())) throw MetadataError::invalidResponse();
  if (reply.status < 200 || reply.status > 299) {
    throw MetadataError::request(MetadataProvider::litres, reply.status);
  }
  // The session already caps the body, but `fetch` is virtual and a wrapper may return something
  // else. Text that is not valid UTF-8 stops here, before the scanners and the parser read it.
  if (reply.body.size() > pageLimit || !text::isValidUtf8(reply.body)) {
    throw MetadataError::invalidResponse();
  }
  // The final address is passed on, because relative links resolve against it and the book number
  // is compared with it.
  return Page{std::move(reply.body), *final};
}

std::vector<std::string> LitresCatalog::jsonLD(std::string_view page) {
  std::vector<std::string> blocks;
  ForwardFinder openings(page, scriptOpening);
  ForwardFinder ends(page, greaterThan);
  ForwardFinder closings(page, scriptClosing);
  // For the tag that ends at a given ">", the last place inside it where the type attribute
  // starts; tags that share their ">" share the answer.
  std::size_t typeTagEnd = std::string_view::npos;
  constexpr std::size_t none = std::string_view::npos;
  std::size_t lastType = none;
  std::size_t typeScannedFrom = 0;

  std::size_t at = 0;
  while (blocks.size() < jsonLDBlocks) {
    auto opening = openings.next(at);
    if (!opening) break;
    auto gt = ends.next(opening->second);
    if (!gt) break;
    std::size_t tagEnd = gt->first;
    // An unclosed "<script" followed by another one shares the next ">" with it. The first of them
    // scans the longest stretch, so its answer covers the later ones; without this, a page full of
    // unclosed tags would be rescanned for each opening.
    if (tagEnd != typeTagEnd) {
      typeTagEnd = tagEnd;
      lastType = none;
      typeScannedFrom = opening->second;
      // The pattern contains no ">", so a match that starts before `tagEnd` also ends inside the
      // tag.
      for (std::size_t i = typeScannedFrom; i < tagEnd; ++i) {
        if (jsonLDType(page, i)) lastType = i;
      }
    }
    // The last match decides for all openings that share the ">": if it starts behind this
    // opening's name, this tag contains a type attribute; if it starts earlier, no match lies
    // further on.
    bool typed = lastType != none && lastType >= opening->second;
    if (!typed) {
      // Goes on one byte after this "<", not behind the tag, so an opening nested in the same tag
      // or in the script's text is tried too.
      at = opening->first + 1;
      continue;
    }
    auto closing = closings.next(gt->second);
    if (!closing) {
      at = opening->first + 1;
      continue;
    }
    // The text goes out undecoded and with its surrounding blanks; whether it is usable JSON is
    // decided in `decodeBook`.
    blocks.emplace_back(page.substr(gt->second, closing->first - gt->second));
    at = closing->second;
  }
  return blocks;
}

std::string LitresCatalog::removingScripts(std::string_view page) {
  std::string out;
  out.reserve(page.size());
  ForwardFinder openings(page, scriptOpening);
  ForwardFinder ends(page, greaterThan);
  ForwardFinder closings(page, scriptClosing);
  // The first byte of the page not yet copied to `out`. Each round copies the text before a script
  // and jumps behind its closing tag, so "a<script>x</script>b" becomes "ab". From an unclosed
  // script on, the rest of the page is kept as it is.
  std::size_t copied = 0;
  std::size_t at = 0;
  while (true) {
    auto opening = openings.next(at);
    if (!opening) break;
    auto gt = ends.next(opening->second);
    if (!gt) break;
    auto closing = closings.next(gt->second);
    if (!closing) break;  // no later opening can find a closing either
    out.append(page.substr(copied, opening->first - copied));
    copied = at = closing->second;
  }
  out.append(page.substr(copied));
  return out;
}

MetadataMatch LitresCatalog::edition(const Url& url, const std::vector<std::string>& documents,
                                     const std::optional<std::string>& description,
                                     const std::optional<std::string>& subtitle,
                                     const MetadataService& service) {
  const auto& settings = service.settings();
  auto id = bookID(url, settings);
  if (!id) throw MetadataError::invalidResponse();
  std::optional<Book> chosen;
  std::optional<Url> link;
  for (const auto& document : documents) {
    // Records are tried in page order and the first that passes every check wins. One that is too
    // large, unreadable, of another type, nameless or about another book number is skipped, not
    // treated as an error, because a page may carry several records; only when none is left does
    // the page count as invalid.
    if (document.size() > jsonLDBytes) continue;
    auto book = decodeBook(document);
    if (!book) continue;
    if (book->type != "Book" && book->type != "Audiobook") continue;
    if (bookID(book->url, settings) != id) continue;
    if (!nonEmpty(book->name)) continue;
    // The link is stored without query and fragment, so it names just the book page.
    link = book->url.withoutQueryAndFragment();
    if (!link) continue;
    chosen = std::move(book);
    break;
  }
  if (!chosen) throw MetadataError::invalidResponse();

  ProviderContent content;
  content.title = trimmedText(chosen->name);
  for (const auto& author : chosen->authors) {
    if (!content.author.empty()) content.author += ", ";
    content.author += author;
  }
  content.year = yearOf(chosen->datePublished);
  // The description shown on the page comes first, the one in the record is the fallback, and with
  // neither the text is empty. The cut counts graphemes, so it never splits a character made of
  // several code points.
  std::string text = nonEmpty(description.value_or(""))
                         .value_or(nonEmpty(chosen->description.value_or("")).value_or(""));
  content.description = std::string(text::graphemePrefix(text, 10'000));
  content.scale = 5;
  if (chosen->isbn) content.isbn = MetadataQuery::findISBN(*chosen->isbn);
  // The subtitle from the page wins over the record's "bookEdition"; with neither, the field stays
  // unset.
  if (auto note = nonEmpty(subtitle.value_or(""))) {
    content.edition = note;
  } else if (auto edition = nonEmpty(chosen->bookEdition.value_or(""))) {
    content.edition = edition;
  }

  MetadataMatch match;
  match.details.provider = MetadataProvider::litres;
  match.details.identifier = *id;
  match.details.link = link->text();
  match.details.content = std::move(content);
  // A cover that does not belong to this number is left out, and the match is kept without a
  // picture.
  if (chosen->image && coverNamesBook(*chosen->image, *id, service)) {
    match.posterURL = chosen->image->text();
  }
  return match;
}

MetadataMatch LitresCatalog::loadEdition(const Url& url, const MetadataService& service,
                                         std::stop_token stop) {
  Page page = loadPage(url, service, std::move(stop));
  const auto& settings = service.settings();
  // A redirect to another spelling of the same book's address is accepted, one to a different book
  // is not. Two addresses without a number would compare equal here, but `edition` then refuses
  // the page.
  if (bookID(url, settings) != bookID(page.url, settings)) throw MetadataError::invalidResponse();
  auto documents = jsonLD(page.text);
  HtmlDocument document = parsePage(page.text);
  std::optional<std::string> description;
  std::optional<std::string> subtitle;
  try {
    std::string joined;
    for (const auto& node :
         document.select("//*[@data-testid='book__infoAboutBook--wrapper']//p")) {
      auto paragraph = nonEmpty(node.stringValue());
      if (!paragraph) continue;
      if (!joined.empty()) joined += "\n\n";
      joined += *paragraph;
    }
    // Paragraphs are joined by an empty line, "A" and "B" giving "A\n\nB". Without any paragraph
    // this is an empty string, for which `edition` turns to the record's description.
    description = joined;
    auto subtitles = document.select(
        "//*[@data-testid='book__name--wrapper']//*[contains(@class,'book__subtitle')]");
    if (!subtitles.empty()) subtitle = subtitles.front().stringValue();
  } catch (const HtmlDocument::XPathError&) {
    throw MetadataError::invalidResponse();
  }
  return edition(page.url, documents, description, subtitle, service);
}

MetadataMatch LitresCatalog::refresh(const ProviderMetadata& stored, const MetadataService& service,
                                     std::stop_token stop) {
  auto link = Url::parse(stored.link);
  if (!link) throw MetadataError::invalidResponse();
  auto id = bookID(*link, service.settings());
  // The stored link must still carry the stored number; otherwise nothing is requested, since the
  // result would describe another book than the record being refreshed.
  if (!id || *id != stored.identifier) throw MetadataError::invalidResponse();
  return loadEdition(*link, service, std::move(stop));
}

// ---- Search ------------------------------------------------------------------------------------

Url LitresCatalog::searchURL(const MetadataQuery& query, const MetadataSettings& settings) {
  // A book link pasted as the title is opened directly. This comes before the ISBN check, which is
  // why `search` checks the ISBN again for itself.
  if (auto pasted = Url::parse(query.title); pasted && bookID(*pasted, settings)) return *pasted;
  std::optional<std::string> isbn;
  if (!query.isbn.empty()) {
    isbn = MetadataQuery::findISBN(query.isbn);
    if (!isbn) throw MetadataError::invalidISBN();
  }
  BookSearchTerms terms(query.title, query.author);
  // The title is searched for even when an ISBN is given; the ISBN becomes the search text only
  // without a title. `search` later picks the right edition by its ISBN.
  std::string text = !terms.bookTitle.empty() ? terms.bookTitle : isbn.value_or("");
  if (text.empty()) throw MetadataError::emptyQuery();
  auto url = Url::build("https", settings.storeHost, "/search/", {{"q", text}});
  if (!url) throw MetadataError::emptyQuery();
  return *url;
}

MetadataSearchResponse LitresCatalog::search(const MetadataQuery& query,
                                             const MetadataService& service, std::stop_token stop) {
  const auto& settings = service.settings();
  Url url = searchURL(query, settings);
  std::optional<std::string> wanted;
  if (!query.isbn.empty()) {
    wanted = MetadataQuery::findISBN(query.isbn);
    if (!wanted) throw MetadataError::invalidISBN();
  }
  auto isbnOf = [](const MetadataMatch& match) {
    return match.details.content ? match.details.content->isbn : std::nullopt;
  };

  if (bookID(url, settings)) {
    MetadataMatch match = loadEdition(url, service, stop);
    MetadataSearchResponse response{{match}};
    // The pasted book is returned even if its ISBN differs from the wanted one; the flag only
    // tells the caller.
    response.missingISBN = wanted && isbnOf(match) != wanted;
    return response;
  }

  Page page = loadPage(url, service, stop);
  HtmlDocument document = parsePage(page.text);
  BookSearchTerms terms(query.title, query.author);
  std::vector<MetadataMatch> matches;
  try {
    auto cards = document.select("//*[@data-testid='art__wrapper']");
    // No cards but a results heading means that nothing was found, and the answer is an empty
    // list. If the heading is missing too, this is not a results page as the code knows it, so it
    // is an error and not "no matches".
    if (cards.empty() && document.select("//*[@data-testid='search-title__wrapper']").empty()) {
      throw MetadataError::invalidResponse();
    }
    std::set<std::string> taken;
    for (const auto& card : cards) {
      auto links = document.select(".//a[@data-testid='art__title']", &card);
      if (links.empty() || !links.front().isElement()) continue;
      auto href = links.front().attribute("href");
      if (!href) continue;
      auto link = page.url.resolve(*href);
      if (!link) continue;
      auto id = bookID(*link, settings);
      if (!id) continue;
      auto title = nonEmpty(links.front().stringValue());
      if (!title) continue;
      // Done only after the number and the title are known, so an incomplete card does not block a
      // later complete one for the same book. The first complete card wins.
      if (!taken.insert(*id).second) continue;
      std::string author;
      for (const auto& node :
           document.select(".//*[@data-testid='art__authorName--link']", &card)) {
        auto name = nonEmpty(node.stringValue());
        if (!name) continue;
        if (!author.empty()) author += ", ";
        author += *name;
      }
      MetadataMatch match;
      auto covers = document.select(".//img[@data-testid='adaptiveCover__img']/@src", &card);
      if (!covers.empty()) {
        auto cover = Url::parse(covers.front().stringValue());
        if (cover && coverNamesBook(*cover, *id, service)) match.posterURL = cover->text();
      }
      match.details.provider = MetadataProvider::litres;
      match.details.identifier = *id;
      match.details.link = link->text();
      ProviderContent content;
      content.title = *title;
      content.author = author;
      content.scale = 5;
      match.details.content = std::move(content);
      matches.push_back(std::move(match));
    }
  } catch (const HtmlDocument::XPathError&) {
    throw MetadataError::invalidResponse();
  }
  // Cut before ranking, so the author only reorders the store's first results and cannot bring in
  // one from further down.
  if (matches.size() > searchMatches) matches.resize(searchMatches);
  matches = terms.rankByAuthor(std::move(matches));

  std::string key = foldedTitle(terms.bookTitle);
  std::vector<std::size_t> exact;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Counts titles equal to the searched one, ignoring case and "ё". Two or more cannot be told
    // apart by the cards alone, so their full pages are loaded; with at most one and no ISBN
    // wanted, the cards suffice and no further page is requested.
    if (foldedTitle(matches[i].details.content->title) == key) exact.push_back(i);
  }
  MetadataSearchResponse response;
  response.bookTitle = terms.bookTitle;
  if (!wanted && exact.size() < 2) {
    response.matches = std::move(matches);
    return response;
  }
  std::vector<std::size_t> positions;
  // Titles that match exactly are loaded first. Without any, for example in a search by ISBN
  // alone, the first matches are tried instead.
  if (!exact.empty()) {
    positions.assign(exact.begin(), exact.begin() + std::min(exact.size(), editionLoads));
  } else {
    for (std::size_t i = 0; i < std::min(matches.size(), editionLoads); ++i) positions.push_back(i);
  }
  {
    using Loaded = std::pair<std::size_t, std::optional<MetadataMatch>>;
    BoundedTaskGroup<Loaded> loads(editionLoads, stop);
    for (std::size_t position : positions) {
      auto link = Url::parse(matches[position].details.link);
      if (!link) continue;
      // Each task gets its own copy of the position and the address and does not touch `matches`.
      // The position travels with the result, so the order in which loads finish does not matter.
      loads.add([position, url = *link, &service](std::stop_token token) -> Loaded {
        try {
          return {position, loadEdition(url, service, token)};
        } catch (const std::exception&) {
          // A page that fails to load costs only its details: the match made from the card stays
          // in place.
          return {position, std::nullopt};
        }
      });
    }
    while (auto loaded = loads.next()) {
      // Only the calling thread writes here. `matches` must not be reordered or resized before
      // this loop ends, because the positions refer to its present order.
      if (loaded->second) matches[loaded->first] = std::move(*loaded->second);
    }
  }
  // The tasks above turn exceptions into empty results, so a stop during the loads has to be
  // noticed here, before a half-filled list is returned.
  checkCancellation(stop);
  if (wanted) {
    // Cards carry no ISBN, so only loaded matches can be found here. Both sides come from
    // `findISBN`, which makes them comparable whatever the spelling on the page.
    auto carrying = std::find_if(matches.begin(), matches.end(), [&](const MetadataMatch& match) {
      return isbnOf(match) == wanted;
    });
    // Moves the match to the front and keeps the order of the others: A, B, C with C carrying the
    // ISBN becomes C, A, B. The flag below then needs to look at the first match only.
    if (carrying != matches.end()) std::rotate(matches.begin(), carrying, carrying + 1);
    response.missingISBN = matches.empty() || isbnOf(matches.front()) != wanted;
  }
  response.matches = std::move(matches);
  return response;
}

}  // namespace brisek
