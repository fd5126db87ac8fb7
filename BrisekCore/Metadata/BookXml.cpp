/*
 * Reads the XML parts of EPUB and FB2 books as a stream, without building a tree. libxml2
 * callbacks forward each event to a BookXML, which keeps the path of open elements and at most one
 * open field that gathers text. startElement decides from name and parent whether to open a field,
 * characters fills it up to its limit, and endElement files the value into the record. When either
 * element method returns false the parser is stopped; intentionalStop tells a finished read from a
 * refused one.
 */
#include "BrisekCore/Metadata/BookXml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <mutex>

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Metadata/BookText.h"
#include "BrisekCore/Metadata/MetadataQuery.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {
namespace {

// What the libxml2 callbacks reach through their user pointer.
struct Session {
  BookXML* reader = nullptr;
  xmlParserCtxtPtr context = nullptr;
  // Every callback that reaches the reader tests this first, so no event gets through after the
  // reader has asked to stop, and xmlStopParser is called once.
  bool stopped = false;
};

void stop(Session& session) {
  if (!session.stopped) {
    session.stopped = true;
    xmlStopParser(session.context);
  }
}

std::string fromXml(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

void onStart(void* user, const xmlChar* localName, const xmlChar*, const xmlChar*, int,
             const xmlChar**, int attributeCount, int, const xmlChar** attributes) {
  auto& session = *static_cast<Session*>(user);
  if (session.stopped) return;
  std::map<std::string, std::string> map;
  for (int i = 0; i < attributeCount; ++i) {
    // libxml2 passes five pointers per attribute: local name, prefix, namespace address, and the
    // start and end of the value. The value has no terminating zero, so both ends are needed.
    const xmlChar** attribute = attributes + 5 * i;
    std::string name = fromXml(attribute[0]);
    // The prefix is kept as the document writes it, so later lookups depend on the prefix and not
    // on the namespace.
    if (attribute[1] != nullptr) name = fromXml(attribute[1]) + ":" + name;
    const char* begin = reinterpret_cast<const char*>(attribute[3]);
    const char* end = reinterpret_cast<const char*>(attribute[4]);
    map.emplace(std::move(name), std::string(begin, end));
  }
  if (!session.reader->startElement(fromXml(localName), map)) stop(session);
}

void onEnd(void* user, const xmlChar* localName, const xmlChar*, const xmlChar*) {
  auto& session = *static_cast<Session*>(user);
  if (session.stopped) return;
  if (!session.reader->endElement(fromXml(localName))) stop(session);
}

void onCharacters(void* user, const xmlChar* text, int length) {
  auto& session = *static_cast<Session*>(user);
  if (session.stopped || !session.reader->field) return;
  session.reader->characters(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
}

void onCdata(void* user, const xmlChar* text, int length) {
  auto& session = *static_cast<Session*>(user);
  if (session.stopped || !session.reader->field) return;
  session.reader->characters(booktext::repairUtf8(
      std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length))));
}

void ignoreError(void*, xmlError*) {}

// Declarations of entities are not recorded, so a reference to one is an undeclared entity and
// the document fails: no expansion, no amplification, no external fetch.
void ignoreEntityDeclaration(void*, const xmlChar*, int, const xmlChar*, const xmlChar*,
                             xmlChar*) {}

// Characters outside the alphabet, such as line breaks and "=", are skipped. Four characters carry
// 24 bits and give three bytes.
std::optional<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // A remainder of two characters holds 12 bits, of which the low four are padding: "TQ==" has the
  // values 19 and 16, so bits is 1232, and shifted right by four that is 77, "M". Three characters
  // hold 18 bits and give two bytes. A single one has too few bits for a byte and is dropped.
  if (count == 2) {
    out += static_cast<char>((bits >> 4) & 0xFF);
  } else if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool isAuthorPart(const std::string& name) {
  return name == "first-name" || name == "middle-name" || name == "last-name" ||
         name == "nickname";
}

bool isMetadataField(const std::vector<std::string>& path, const std::string& parent,
                     const std::string& name) {
  // The parent must match as well, because the same names occur elsewhere: a "date" under
  // title-info counts, one under another FB2 section does not.
  if (parent == "metadata" && (name == "title" || name == "creator" || name == "description" ||
                               name == "date" || name == "identifier")) {
    return true;
  }
  if (parent == "title-info" && (name == "book-title" || name == "annotation" || name == "date")) {
    return true;
  }
  if (parent == "publish-info" && (name == "isbn" || name == "year")) return true;
  // `path` already ends with `name`.
  return path.size() >= 3 && path[path.size() - 3] == "title-info" &&
         path[path.size() - 2] == "author" && isAuthorPart(name);
}

}  // namespace

std::optional<BookXML> BookXML::read(std::string_view bytes, bool includeCover) {
  // Reads may run on several threads, and the library's global set-up must happen once before the
  // first parser is created.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });

  xmlSAXHandler handler{};
  // Without this mark libxml2 ignores the namespace-aware callbacks and serror. Handlers left null
  // are simply not called, so no document tree grows in memory.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStart;
  handler.endElementNs = onEnd;
  handler.characters = onCharacters;
  // Blank text goes the same way as other text, so spaces inside a field are not lost.
  handler.ignorableWhitespace = onCharacters;
  handler.cdataBlock = onCdata;
  handler.serror = ignoreError;
  handler.entityDecl = ignoreEntityDeclaration;

  BookXML reader(includeCover);
  Session session;
  session.reader = &reader;
  xmlParserCtxtPtr context = xmlCreatePushParserCtxt(&handler, &session, nullptr, 0, nullptr);
  if (context == nullptr) return std::nullopt;
  session.context = context;
  // No network, no DTD loading, no entity substitution, libxml2's own size and amplification
  // limits left on (no XML_PARSE_HUGE).
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  context->replaceEntities = 0;
  context->loadsubset = 0;
  context->validate = 0;

  // Fed in pieces so that int lengths never overflow; the parser keeps its own buffer.
  int rc = 0;
  std::size_t offset = 0;
  constexpr std::size_t piece = 1 << 20;
  while (rc == 0 && !session.stopped) {
    // An input of 2.5 MiB goes in as 1, 1 and 0.5 MiB, the last piece carrying the end mark. Empty
    // input still makes one call with that mark, and the parser reports it as an error.
    std::size_t size = std::min(piece, bytes.size() - offset);
    bool last = offset + size == bytes.size();
    rc = xmlParseChunk(context, bytes.data() + offset, static_cast<int>(size), last ? 1 : 0);
    offset += size;
    if (last) break;
  }
  bool wellFormed = rc == 0 && context->wellFormed != 0 && !session.stopped;
  // libxml2 keeps entity values of an internal subset in a stand-in document of its own, which
  // the context does not free.
  if (context->myDoc != nullptr) {
    xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
  }
  xmlFreeParserCtxt(context);
  // A deliberate stop leaves the document unfinished and so not well-formed, yet the record is
  // complete. A stop at the depth limit does not set the flag and yields nothing.
  if (wellFormed || reader.intentionalStop) return reader;
  return std::nullopt;
}

// Returning false stops the parser. The parent is taken before the new name is pushed, and the
// push happens before any other return with true, since endElement pops once per element.
bool BookXML::startElement(const std::string& name,
                           const std::map<std::string, std::string>& attributes) {
  std::string parent = path.empty() ? std::string() : path.back();
  // With 128 elements open, the next one ends the read without a result.
  if (path.size() >= BookFileMetadata::xmlDepthLimit) return false;
  path.push_back(name);
  // Elements nested in a field only lengthen the path; they cannot open a second field or change
  // the cover data.
  if (field) return true;

  auto attribute = [&](const char* key) -> std::optional<std::string> {
    auto found = attributes.find(key);
    if (found == attributes.end()) return std::nullopt;
    return found->second;
  };

  if (name == "rootfile" && parent == "rootfiles") {
    // The first rootfile that has a path wins.
    if (!rootfile) rootfile = attribute("full-path");
    return true;
  }
  if (name == "item" && parent == "manifest") {
    auto id = attribute("id");
    auto href = attribute("href");
    if (id && href) {
      manifest[*id] = *href;
      if (auto properties = attribute("properties")) {
        std::size_t at = 0;
        const std::string& list = *properties;
        while (at < list.size()) {
          std::size_t index = at;
          char32_t c = text::nextCodePoint(list, index);
          if (text::isTrimmable(c)) {
            at = index;
            continue;
          }
          // The attribute is a list separated by white space, so whole words are compared: "svg
          // cover-image" matches, "cover-image-2" does not.
          std::size_t end = at;
          while (end < list.size()) {
            std::size_t next = end;
            if (text::isTrimmable(text::nextCodePoint(list, next))) break;
            end = next;
          }
          if (std::string_view(list).substr(at, end - at) == "cover-image") coverHref = *href;
          at = end;
        }
      }
    }
    return true;
  }
  if (name == "meta" && parent == "metadata") {
    if (auto metaName = attribute("name"); metaName && text::lowercased(*metaName) == "cover") {
      // The last such element wins, and one without a content attribute clears an earlier answer.
      coverID = attribute("content");
    }
    return true;
  }
  if (name == "image" && parent == "coverpage") {
    // Books differ in the prefix they bind for links, so the usual spellings are tried first, then
    // any other prefix.
    std::optional<std::string> href = attribute("xlink:href");
    if (!href) href = attribute("l:href");
    if (!href) href = attribute("href");
    if (!href) {
      for (const auto& [key, value] : attributes) {
        if (key.ends_with(":href")) {
          href = value;
          break;
        }
      }
    }
    // "#cover.jpg" gives the id "cover.jpg". Any other link points outside the document, where no
    // binary element can match it.
    if (href && href->starts_with('#')) {
      coverID = href->substr(1);
    } else {
      coverID.reset();
    }
    return true;
  }
  if (name == "body" && parent == "FictionBook") {
    // The wanted metadata stands before the body, so the read can end here and skip the bulk of
    // the book. Only a wanted cover justifies going on, because its binary element follows the
    // body.
    if (includeCover && coverID) return true;
    intentionalStop = true;
    return false;
  }
  if (name == "binary" && parent == "FictionBook") {
    // coverID is tested on its own because two absent optionals compare equal, and a binary
    // without an id would then match.
    if (includeCover && coverID && attribute("id") == coverID) {
      field = Field{path.size(), name, BookFileMetadata::fb2CoverTextLimit, {}};
    }
    return true;
  }
  if (isMetadataField(path, parent, name)) {
    // The depth is taken after the push, so it equals the path size again when this element's own
    // end tag arrives.
    field = Field{path.size(), name, BookFileMetadata::xmlFieldLimit, {}};
  }
  return true;
}

void BookXML::characters(std::string_view text) {
  if (!field) return;
  if (field->text.size() >= field->limit) return;
  std::size_t room = field->limit - field->text.size();
  if (text.size() > room) {
    // The cut counts bytes and may split a character, hence the repair. With 19,999 of 20,000
    // bytes used, a two-byte letter leaves one stray byte, which becomes the three-byte U+FFFD;
    // the field then holds 20,002 bytes and takes no more.
    field->text += booktext::repairUtf8(text.substr(0, room));
  } else {
    field->text += text;
  }
}

bool BookXML::endElement(const std::string& name) {
  // The name parts were closed before their author element, so names is complete here.
  if (name == "author" && path.size() >= 2 && path[path.size() - 2] == "title-info") {
    std::string joined;
    for (const char* part : {"first-name", "middle-name", "last-name"}) {
      auto found = names.find(part);
      if (found == names.end()) continue;
      if (!joined.empty()) joined += ' ';
      joined += found->second;
    }
    if (authors.size() < BookFileMetadata::authorLimit) {
      // The nickname serves only when no other part is present. An author without any name still
      // uses up one of the twelve places but is left out of the joined text.
      if (joined.empty()) {
        auto nickname = names.find("nickname");
        joined = nickname == names.end() ? std::string() : nickname->second;
      }
      authors.push_back(joined);
    }
    // Cleared even when the limit is reached, otherwise parts of one author would leak into the
    // next.
    names.clear();
    std::string all;
    for (const auto& author : authors) {
      if (author.empty()) continue;
      if (!all.empty()) all += ", ";
      all += author;
    }
    book.author = all;
  }
  bool keepGoing = true;
  if (field) {
    // End tags of nested elements have a greater depth and leave the field open.
    if (field->depth == path.size()) {
      Field closed = std::move(*field);
      field.reset();
      std::string value(text::trimmed(closed.text));
      const std::string& fieldName = closed.name;
      if (fieldName == "title" || fieldName == "book-title") {
        // The first title with text wins; the author, description, ISBN and date below follow the
        // same rule.
        if (book.title.empty()) book.title = value;
      } else if (fieldName == "creator") {
        if (book.author.empty()) book.author = value;
      } else if (fieldName == "annotation" || fieldName == "description") {
        if (book.description.empty()) book.description = booktext::plainDescription(value);
      } else if (fieldName == "identifier" || fieldName == "isbn") {
        if (book.reference.isbn.empty()) {
          // An identifier that holds no ISBN leaves the field empty, so a later identifier gets
          // its turn.
          book.reference.isbn = MetadataQuery::findISBN(value).value_or("");
        }
      } else if (fieldName == "date") {
        if (book.reference.year.empty()) book.reference.year = value;
      } else if (fieldName == "year") {
        // Unlike a date, the publisher's year replaces what is there, so it wins whichever comes
        // first.
        if (!value.empty()) book.reference.year = value;
      } else if (fieldName == "binary") {
        auto bytes = decodeBase64(closed.text);
        cover.reset();
        // Text filled to its limit of 11,000,000 characters decodes to 8,250,000 bytes if it has
        // no white space, which is over the 8,000,000 allowed. A picture cut off at the text limit
        // is thus dropped here.
        if (bytes && bytes->size() <= BookFileMetadata::coverLimit) {
          try {
            cover = PosterImage::prepareBytes(std::move(*bytes));
          } catch (const BrisekError&) {
            // A picture that cannot be prepared costs only the cover; title and author are kept.
            cover.reset();
          }
        }
        // The cover is the last thing wanted, so the read ends here whether or not the picture was
        // usable.
        intentionalStop = true;
        keepGoing = false;
      } else if (!value.empty()) {
        names[fieldName] = value;
      }
    } else if (name == "p" || name == "div" || name == "br" || name == "subtitle") {
      // Keeps paragraphs apart: two p elements "A" and "B" collect as A, empty line, B, and the
      // trailing line feeds are trimmed when the field closes.
      characters("\n\n");
    }
  }
  // The pop comes last because the author and depth tests above need the closing element still on
  // the path.
  if (!path.empty()) path.pop_back();
  return keepGoing;
}

}  // namespace brisek
