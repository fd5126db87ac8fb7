/*
 * Checks Url on fixed strings: parsing into parts, building from parts, resolving references
 * against a base, and the static helpers for extensions and percent-decoding. Parsing, building
 * and resolving all give an optional result, so refused input shows up as an empty value and not
 * as an exception.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Support/Url.h"

namespace brisek {
namespace {

TEST(Url, ParsesAbsoluteUrlsIntoTheirParts) {
  auto url = Url::parse("HTTPS://Example.com:8443/a/b%20c/?x=1&y=#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->text(), "HTTPS://Example.com:8443/a/b%20c/?x=1&y=#frag");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "Example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_FALSE(url->user());
  EXPECT_EQ(url->path(), "/a/b%20c/");
  EXPECT_EQ(url->query(), "x=1&y=");
  EXPECT_EQ(url->fragment(), "frag");
  // The leading slash is a component of its own, the trailing one adds none, and escapes are
  // decoded here though path() keeps them.
  EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"/", "a", "b c"}));
  EXPECT_EQ(url->lastPathComponent(), "b c");
  // The scheme comes out in lower case here, while text() above keeps the input's spelling.
  EXPECT_EQ(url->withoutQueryAndFragment()->text(), "https://Example.com:8443/a/b%20c/");

  // A port is reported only when written, even if it is the scheme's default.
  EXPECT_EQ(Url::parse("https://h:443/")->port(), 443);
  EXPECT_FALSE(Url::parse("https://h/")->port());
  auto withUser = Url::parse("https://user:secret@h/");
  EXPECT_EQ(withUser->user(), "user");
  EXPECT_EQ(withUser->password(), "secret");
  // A backslash before "@" does not hide the real host.
  EXPECT_EQ(Url::parse("https://evil.test\\@good.test/")->host(), "good.test");

  for (const char* bad : {"", "relative/path", "https://a b/", "https://h/a b", "https://h/\n",
                          "https://h/\x01", "mailto:x@y"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

TEST(Url, BuildsQueriesAndResolvesReferences) {
  auto empty = Url::build("https", "api.test", "/v1/x", {});
  ASSERT_TRUE(empty);
  // An empty query list still leaves the "?", so query() is empty but present.
  EXPECT_EQ(empty->text(), "https://api.test/v1/x?");
  EXPECT_EQ(empty->query(), "");

  auto built = Url::build("https", "api.test", "/search.json",
                          {{"q", "isbn:978 5&x=1+"}, {"title", "Ёж"}});
  // Separators inside a value are escaped, so "&x=1+" stays part of q.
  EXPECT_EQ(built->text(), "https://api.test/search.json?q=isbn%3A978%205%26x%3D1%2B&title=%D0%81%D0%B6");
  // A host that would move the request elsewhere forms no URL.
  EXPECT_FALSE(Url::build("https", "evil.test/x", "/", {}));
  EXPECT_FALSE(Url::build("https", "user@good.test", "/", {}));
  EXPECT_FALSE(Url::build("https", "good.test:81", "/", {}));
  EXPECT_FALSE(Url::build("https", "good.test", "relative", {}));

  auto base = *Url::parse("https://store.test/search/?q=x");
  EXPECT_EQ(base.resolve("/book/a/b-1/")->text(), "https://store.test/book/a/b-1/");
  // ".." climbs from /search/ to the root, and the base's own query is dropped.
  EXPECT_EQ(base.resolve("../book/1?k=2")->text(), "https://store.test/book/1?k=2");
  EXPECT_EQ(base.resolve("//other.test/x")->host(), "other.test");
  EXPECT_EQ(base.resolve("https://third.test/")->host(), "third.test");
  EXPECT_FALSE(base.resolve(""));

  EXPECT_EQ(Url::deletingPathExtension("123.jpg"), "123");
  EXPECT_EQ(Url::deletingPathExtension("a.b.webp"), "a.b");
  EXPECT_EQ(Url::deletingPathExtension("123"), "123");
  EXPECT_EQ(Url::deletingPathExtension(".hidden"), ".hidden");
  // "%2" lacks its second digit and stays as written.
  EXPECT_EQ(Url::percentDecode("%D0%B0%2"), "а%2");
}

}  // namespace
}  // namespace brisek
