/*
 * Reads, builds and resolves URLs with libcurl's URL parser and splits paths into decoded pieces.
 * Parsing puts a text through a short-lived CURLU handle and copies its parts into a plain value,
 * so no result holds on to libcurl's memory. Building, resolving and dropping the query each form
 * a new text and parse it again, which keeps the stored text and the stored parts in agreement.
 * Failures there come back as an absent value. The percent and extension helpers work on text
 * alone.
 */
#include "BrisekCore/Support/Url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace brisek {

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* raw = nullptr;
  // Flags of 0 ask for the part as it stands: percent escapes are not decoded, and a URL without a
  // port gives nothing instead of its scheme's default.
  if (curl_url_get(handle, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  // Takes over the text before the copy is made, so it is freed even when the string's allocation
  // throws.
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

// libcurl refuses blanks in most places, but a URL that reaches a request line must not carry
// any control character, so they are refused here whatever the parser would do.
bool hasControlOrBlank(std::string_view text) {
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // count as blanks.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Lets URLs parse whose scheme libcurl cannot transfer, so a parsed URL is no promise that it can
// be sent.
constexpr unsigned parseFlags = CURLU_NON_SUPPORT_SCHEME;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Url> Url::fromCurl(void* raw, std::string text) {
  auto* handle = static_cast<CURLU*>(raw);
  Url url;
  auto scheme = part(handle, CURLUPART_SCHEME);
  if (!scheme || scheme->empty()) return std::nullopt;
  url.text_ = std::move(text);
  url.scheme_ = std::move(*scheme);
  url.host_ = part(handle, CURLUPART_HOST).value_or("");
  if (auto port = part(handle, CURLUPART_PORT)) {
    int number = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    // Refuses a number that overflows int or leaves characters unread.
    if (error != std::errc() || end != port->data() + port->size()) return std::nullopt;
    url.port_ = number;
  }
  url.user_ = part(handle, CURLUPART_USER);
  url.password_ = part(handle, CURLUPART_PASSWORD);
  url.path_ = part(handle, CURLUPART_PATH).value_or("");
  url.query_ = part(handle, CURLUPART_QUERY);
  url.fragment_ = part(handle, CURLUPART_FRAGMENT);
  return url;
}

std::optional<Url> Url::parse(std::string_view text) {
  // Comes before `c_str()` below, which would cut the text at an embedded zero byte.
  if (text.empty() || hasControlOrBlank(text)) return std::nullopt;
  CurlUrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), parseFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  return fromCurl(handle.get(), std::move(owned));
}

std::optional<Url> Url::build(std::string_view scheme, std::string_view host,
                              std::string_view path, const std::vector<QueryItem>& query) {
  if (!path.empty() && path.front() != '/') return std::nullopt;
  std::string text;
  text.append(scheme).append("://").append(host).append(path).push_back('?');
  bool first = true;
  for (const auto& item : query) {
    if (!first) text.push_back('&');
    first = false;
    text.append(percentEncode(item.name)).push_back('=');
    text.append(percentEncode(item.value));
  }
  // A path of "/a?b" comes back as "/a" and "/a/../b" as "/b", so both are refused below, as is an
  // upper-case scheme.
  auto url = parse(text);
  // The parts must come back as given: a host holding "/", "@" or ":" would otherwise send the
  // request elsewhere.
  if (!url || url->scheme_ != scheme || url->host_ != host || url->port_ || url->user_ ||
      url->path_ != (path.empty() ? "/" : path)) {
    return std::nullopt;
  }
  return url;
}

std::optional<Url> Url::resolve(std::string_view reference) const {
  if (reference.empty() || hasControlOrBlank(reference)) return std::nullopt;
  CurlUrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), parseFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string owned(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), parseFlags) != CURLUE_OK) {
    return std::nullopt;
  }
  auto full = part(handle.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  return parse(*full);
}

std::vector<std::string> Url::pathComponents() const {
  std::vector<std::string> components;
  std::string_view rest = path_;
  if (!rest.empty() && rest.front() == '/') components.emplace_back("/");
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // Decoding comes after the split, so "a%2Fb" stays one component, "a/b".
    if (!piece.empty()) components.push_back(percentDecode(piece));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return components;
}

std::string Url::lastPathComponent() const {
  auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

std::optional<Url> Url::withoutQueryAndFragment() const {
  CurlUrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  // Setting a part to null removes it from the handle.
  if (curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), parseFlags) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto full = part(handle.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  return parse(*full);
}

std::string Url::percentEncode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The byte 0xC3 gives 12 and 3, written "C3".
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string Url::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: a trailing "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hexValue(text[i + 1]);
      int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this skips all three characters, so "%2541" gives "%41" and is
        // not decoded twice.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Returns a view into `name`, whose characters must outlive it.
std::string_view Url::deletingPathExtension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace brisek
