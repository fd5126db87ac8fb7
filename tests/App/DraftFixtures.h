#pragma once

// Files that card drafts read: pictures, and EPUB and zipped FB2 books made by the tests.

#include <filesystem>
#include <string>

#include "Metadata/BookFixtures.h"

namespace brisek::test {

/// An EPUB 3 book with a title and an author, and a cover picture of `coverWidth` ×
/// `coverHeight` pixels when both are positive.
inline void writeEpub(const std::filesystem::path& path, const std::string& title,
                      const std::string& author, int coverWidth = 0, int coverHeight = 0) {
  bool cover = coverWidth > 0 && coverHeight > 0;
  std::string opf =
      "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" version=\"3.0\"><metadata><dc:title>" +
      title + "</dc:title><dc:creator>" + author +
      "</dc:creator><dc:identifier>978-0-306-40615-7</dc:identifier><dc:date>1972</dc:date>"
      "</metadata><manifest>" +
      (cover ? "<item id=\"c\" href=\"c.jpg\" properties=\"cover-image\"/>" : "") +
      "</manifest></package>";
  ZipBuilder zip;
  zip.add("mimetype", "application/epub+zip");
  zip.add("META-INF/container.xml",
          "<?xml version=\"1.0\"?><container version=\"1.0\" "
          "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
          "full-path=\"content.opf\"/></rootfiles></container>",
          true);
  zip.add("content.opf", opf, true);
  if (cover) zip.add("c.jpg", jpegImage(coverWidth, coverHeight));
  zip.write(path);
}

/// An FB2 book with a title, packed alone in a ZIP archive.
inline void writeZippedFb2(const std::filesystem::path& path, const std::string& title) {
  std::string book =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FictionBook "
      "xmlns=\"http://www.gribuser.ru/xml/fictionbook/2.0\"><description><title-info><book-title>" +
      title + "</book-title></title-info></description><body/></FictionBook>";
  ZipBuilder().add("book.fb2", book, true).write(path);
}

}  // namespace brisek::test
