#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrisekCore/Metadata/BookFileMetadata.h"

namespace brisek {

/// The streaming reader of the XML documents in book files: an FB2 book, and the container and
/// package documents of an EPUB. It follows the path of open elements, collects the text of the
/// few elements that carry metadata into a raw `BookFileMetadata`, notes the EPUB package path,
/// manifest and cover hints, decodes an FB2 cover, and stops the parse as soon as it has what it
/// needs.
///
/// Documents are hostile: the parser (libxml2's SAX2 interface) loads no DTD, substitutes no
/// entity other than the five predefined ones, never touches the network, and the reader
/// refuses nesting deeper than 128 elements; each collected field keeps at most 20,000 bytes
/// of UTF-8 (11,000,000 for the cover binary).
///
/// One instance per parse; `read` runs synchronously on the calling thread, any thread.
class BookXML {
 public:
  /// The element whose text is being collected.
  struct Field {
    /// The length of `path` when the element started, its own name included.
    std::size_t depth = 0;
    std::string name;
    /// The most UTF-8 bytes of text kept.
    std::size_t limit = 0;
    std::string text;
  };

  /// Parses `bytes` and returns the reader afterwards; nothing when the document is malformed
  /// or nested too deeply. A parse that the reader stopped itself counts as a success.
  static std::optional<BookXML> read(std::string_view bytes, bool includeCover);

  explicit BookXML(bool includeCover) : includeCover(includeCover) {}

  /// Local names of the open elements, root first.
  std::vector<std::string> path;
  std::optional<Field> field;
  /// Name parts of the FB2 author being read ("first-name", "middle-name", "last-name",
  /// "nickname").
  std::map<std::string, std::string> names;
  bool includeCover = false;
  /// Set when the reader stopped the parse because it has all it needs.
  bool intentionalStop = false;
  /// FB2 authors gathered so far, at most 12.
  std::vector<std::string> authors;
  /// EPUB container: the archive path of the package document.
  std::optional<std::string> rootfile;
  /// EPUB package: manifest item id to href.
  std::map<std::string, std::string> manifest;
  /// EPUB package: href of the manifest item marked "cover-image".
  std::optional<std::string> coverHref;
  /// EPUB package: id of the cover item; FB2: id of the cover binary.
  std::optional<std::string> coverID;
  /// FB2: the prepared cover.
  std::optional<std::string> cover;
  BookFileMetadata book;

  // The parser's events. Each returns false when the parse must end now.
  bool startElement(const std::string& name, const std::map<std::string, std::string>& attributes);
  void characters(std::string_view text);
  bool endElement(const std::string& name);
};

}  // namespace brisek
