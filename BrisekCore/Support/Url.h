#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisek {

/// An absolute URL, parsed by libcurl's URL parser.
///
/// The network code checks a URL (scheme, host, port, user) with the same parser that later
/// sends it, so a text cannot mean one host to a check and another to the transfer. A `Url`
/// keeps the text it was made from (`text()`) and the parts that libcurl read from it; the
/// scheme comes back in lower case, every other part as written.
///
/// A plain value; any thread may use it. Nothing here throws: a text that is no absolute URL
/// gives no value.
class Url {
 public:
  struct QueryItem {
    std::string name;
    std::string value;
  };

  /// Reads an absolute URL with a scheme ("https://host/path?query#fragment", or any other
  /// scheme with "//"). Relative references, texts with blanks or control characters and
  /// malformed hosts give nothing.
  static std::optional<Url> parse(std::string_view text);

  /// "scheme://host" + `path` + "?" + the items percent-encoded as query components, in order.
  /// The query is always present: no items give a URL that ends in "?". `path` must be empty or
  /// begin with "/". Nothing when the parts form no URL.
  static std::optional<Url> build(std::string_view scheme, std::string_view host,
                                  std::string_view path, const std::vector<QueryItem>& query);

  /// The reference (absolute, or relative such as "../book/1" or "//host/x") resolved against
  /// this URL as a base.
  std::optional<Url> resolve(std::string_view reference) const;

  /// The text the URL was made from.
  const std::string& text() const { return text_; }
  /// The scheme, lower-cased.
  const std::string& scheme() const { return scheme_; }
  /// The host as written; may be empty for schemes without one (file:///x).
  const std::string& host() const { return host_; }
  /// The port when one is written out (":443" counts).
  std::optional<int> port() const { return port_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  /// The path, percent-encoded as written; "/" at least for URLs with a host.
  const std::string& path() const { return path_; }
  /// The query without "?"; absent when the URL has no "?", empty when it ends in one.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  /// The path's components, percent-decoded: "/" first for an absolute path, then each
  /// non-empty piece between slashes ("/book/a/b/" gives "/", "book", "a", "b").
  std::vector<std::string> pathComponents() const;
  /// The last of `pathComponents()`, or empty text.
  std::string lastPathComponent() const;
  /// The same URL without its query and fragment.
  std::optional<Url> withoutQueryAndFragment() const;

  /// Percent-encodes every byte except ASCII letters, digits and "-._~".
  static std::string percentEncode(std::string_view text);
  /// Decodes %XX sequences (malformed ones stay as they are).
  static std::string percentDecode(std::string_view text);
  /// The name without its last extension ("12345.jpg" gives "12345"); the whole name when it
  /// has no dot, or only a leading one.
  static std::string_view deletingPathExtension(std::string_view name);

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  Url() = default;
  /// Reads the parts of a parsed libcurl URL handle (a `CURLU*`).
  static std::optional<Url> fromCurl(void* handle, std::string text);

  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace brisek
