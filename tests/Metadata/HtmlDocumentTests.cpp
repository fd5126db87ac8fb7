/*
 * Checks how HtmlDocument parses loose HTML and answers XPath selections. A parse gives an
 * optional document, select gives nodes, and a node can serve as the context of a further select
 * on the same document. The tests cover text decoding, recovery from broken markup, and input that
 * is very deep or refers to local files.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Metadata/HtmlDocument.h"

namespace brisek {
namespace {

std::vector<std::string> texts(const HtmlDocument& document, const char* expression) {
  std::vector<std::string> out;
  for (const auto& node : document.select(expression)) out.push_back(node.stringValue());
  return out;
}

TEST(HtmlDocument, TextIsReadAsUtf8WhateverThePageDeclares) {
  for (std::string head :
       {"<meta charset=\"windows-1251\">",
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">", "",
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"}) {
    // The bytes are UTF-8 in each round, whatever the head claims. A parser that obeyed the
    // declaration would turn "Книга" into other letters.
    auto document = HtmlDocument::parse("<html><head>" + head +
                                        "</head><body><p id=a>Книга &amp; ёж</p></body></html>");
    ASSERT_TRUE(document) << head;
    EXPECT_EQ(texts(*document, "//p[@id='a']"), std::vector<std::string>{"Книга & ёж"}) << head;
  }
}

TEST(HtmlDocument, ForgivingParseAttributesAndXPathErrors) {
  // Attributes lack quotes, and one link and the second card are left open. The cards must still
  // come out as two elements.
  auto document = HtmlDocument::parse(
      "<div data-testid=card><a data-testid=title href='/b/1'>One<b> two</b></a><a>x</div>"
      "<div data-testid=card><span data-testid=title>No link</span>");
  ASSERT_TRUE(document);
  auto cards = document->select("//*[@data-testid='card']");
  ASSERT_EQ(cards.size(), 2u);
  // The leading dot keeps the search inside the card. Plain "//" would start at the document root
  // and find the titles of both cards.
  auto link = document->select(".//*[@data-testid='title']", &cards[0]);
  ASSERT_EQ(link.size(), 1u);
  EXPECT_TRUE(link[0].isElement());
  EXPECT_EQ(link[0].attribute("href"), "/b/1");
  EXPECT_EQ(link[0].attribute("title"), std::nullopt);
  EXPECT_EQ(link[0].stringValue(), "One two");
  auto span = document->select(".//*[@data-testid='title']", &cards[1]);
  ASSERT_EQ(span.size(), 1u);
  EXPECT_EQ(span[0].attribute("href"), std::nullopt);
  auto attribute = document->select(".//a/@href", &cards[0]);
  ASSERT_EQ(attribute.size(), 1u);
  EXPECT_FALSE(attribute[0].isElement());
  EXPECT_EQ(attribute[0].stringValue(), "/b/1");
  EXPECT_THROW(document->select("//*[@data-testid="), HtmlDocument::XPathError);
  // A relative expression without a context starts at the document, whatever came before.
  EXPECT_EQ(document->select("html/body/div").size(), 2u);
}

TEST(HtmlDocument, DeepNestingAndExternalReferencesAreHarmless) {
  std::string deep;
  // The elements are left open. The parser may drop what lies too deep, so the paragraph is found
  // once or not at all; what counts is that parsing returns.
  for (int i = 0; i < 100'000; ++i) deep += "<div>";
  deep += "<p id=x>inside</p>";
  auto document = HtmlDocument::parse(deep);
  ASSERT_TRUE(document);
  EXPECT_LE(document->select("//p[@id='x']").size(), 1u);

  auto withDoctype = HtmlDocument::parse(
      "<!DOCTYPE html SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<html><body><p id=y>&x;</p><iframe src=\"file:///etc/passwd\"></iframe></body></html>");
  ASSERT_TRUE(withDoctype);
  // Had the entity or the frame been loaded, the body would contain "root:" from the password
  // file.
  for (const auto& text : texts(*withDoctype, "//body")) {
    EXPECT_EQ(text.find("root:"), std::string::npos);
  }
}

}  // namespace
}  // namespace brisek
