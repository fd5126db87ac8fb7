#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisek {

/// A web page parsed by libxml2's forgiving HTML parser, queried with XPath. Built for untrusted
/// pages: no network access, no entity loading, libxml2's depth limit, and the text is UTF-8
/// that the caller has checked and bounded.
///
/// A document and its nodes belong to one thread at a time; distinct documents may be used on
/// different threads.
class HtmlDocument {
 public:
  /// A node of the document; valid while the document lives.
  struct Node {
    void* raw = nullptr;  // xmlNode*

    /// True for an element node.
    bool isElement() const;
    /// The value of an attribute of an element, or absent.
    std::optional<std::string> attribute(const char* name) const;
    /// The XPath string value of the node (all of its text).
    std::string stringValue() const;
  };

  /// An XPath expression failed to compile or evaluate.
  class XPathError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  /// The longest text parsed.
  static constexpr std::size_t byteLimit = 4'000'000;

  /// Parses the UTF-8 text; nothing when it is longer than `byteLimit` or the parser gives no
  /// document.
  static std::optional<HtmlDocument> parse(std::string_view utf8);

  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;
  ~HtmlDocument();

  /// The nodes that `expression` selects, in document order, evaluated against the document or,
  /// when given, against `context`. Throws `XPathError`.
  std::vector<Node> select(const char* expression, const Node* context = nullptr) const;

 private:
  HtmlDocument() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brisek
