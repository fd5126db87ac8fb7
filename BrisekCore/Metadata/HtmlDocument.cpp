/*
 * Owns a libxml2 tree together with one XPath context and hands out plain pointers into that tree.
 * `parse` builds both or returns nothing, and `select` runs expressions through the shared context
 * and turns node sets into `Node` values. Even a const `select` writes to that context, which is
 * why one document cannot serve two threads at once.
 */
#include "BrisekCore/Metadata/HtmlDocument.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

namespace brisek {

namespace {

// Takes ownership of a string allocated by libxml2, which must go back through xmlFree; null
// becomes an empty string.
std::string takeString(xmlChar* text) {
  if (text == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(text));
  xmlFree(text);
  return out;
}

/// XPath errors reach the caller as `XPathError`; libxml2 would print them on standard error.
void ignoreError(void*, xmlErrorPtr) {}

}  // namespace

struct HtmlDocument::State {
  xmlDocPtr document = nullptr;
  xmlXPathContextPtr xpath = nullptr;
  // The context refers to the document, so it goes first. `xpath` is null when `parse` could not
  // create it.
  ~State() {
    if (xpath != nullptr) xmlXPathFreeContext(xpath);
    if (document != nullptr) xmlFreeDoc(document);
  }
};

bool HtmlDocument::Node::isElement() const {
  return raw != nullptr && static_cast<xmlNodePtr>(raw)->type == XML_ELEMENT_NODE;
}

std::optional<std::string> HtmlDocument::Node::attribute(const char* name) const {
  if (!isElement()) return std::nullopt;
  auto node = static_cast<xmlNodePtr>(raw);
  // Tells an absent attribute from one without a value, which comes back as an empty string.
  if (xmlHasProp(node, reinterpret_cast<const xmlChar*>(name)) == nullptr) return std::nullopt;
  return takeString(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
}

std::string HtmlDocument::Node::stringValue() const {
  if (raw == nullptr) return {};
  return takeString(xmlXPathCastNodeToString(static_cast<xmlNodePtr>(raw)));
}

std::optional<HtmlDocument> HtmlDocument::parse(std::string_view utf8) {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
  if (utf8.size() > byteLimit) return std::nullopt;
  int options = HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  xmlDocPtr document =
      htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options);
  if (document == nullptr) return std::nullopt;
  HtmlDocument result;
  result.state_ = std::make_unique<State>();
  // Owned by the state from here on, so the early return below frees it too.
  result.state_->document = document;
  result.state_->xpath = xmlXPathNewContext(document);
  if (result.state_->xpath == nullptr) return std::nullopt;
  result.state_->xpath->error = &ignoreError;
  return result;
}

// Defaulted here, where `State` is complete, as unique_ptr needs that to delete it. A moved-from
// document has no state and must not be queried.
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

std::vector<HtmlDocument::Node> HtmlDocument::select(const char* expression,
                                                     const Node* context) const {
  xmlXPathContextPtr xpath = state_->xpath;
  // The context keeps the node of the last evaluation, so it is set every time: the given node,
  // or the document itself.
  xmlNodePtr contextNode = context != nullptr ? static_cast<xmlNodePtr>(context->raw)
                                              : reinterpret_cast<xmlNodePtr>(state_->document);
  xmlXPathObjectPtr result =
      xmlXPathNodeEval(contextNode, reinterpret_cast<const xmlChar*>(expression), xpath);
  if (result == nullptr) throw XPathError(std::string("XPath failed: ") + expression);
  std::vector<Node> nodes;
  // An expression that yields a number, string or boolean gives an empty list, not an error.
  if (result->type == XPATH_NODESET && result->nodesetval != nullptr) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      nodes.push_back(Node{result->nodesetval->nodeTab[i]});
    }
  }
  xmlXPathFreeObject(result);
  return nodes;
}

}  // namespace brisek
