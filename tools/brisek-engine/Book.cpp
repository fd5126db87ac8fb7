/*
 * Reads one book file through BookFileMetadata and prints its text fields, or a message and exit
 * status 1 when no record comes back.
 */
#include <iostream>

#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "Command.h"

namespace brisek::tool {

namespace {

int book(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) throw UsageError{"expected one book file"};
  auto record = BookFileMetadata::read(arguments[0], true);
  if (!record) {
    std::cerr << "nothing could be read from " << arguments[0] << "\n";
    return 1;
  }
  // The cover is optional: its size in bytes is printed when there is one and "none" otherwise,
  // never the image itself.
  std::cout << "title: " << record->title << "\nauthor: " << record->author
            << "\nisbn: " << record->reference.isbn << "\nyear: " << record->reference.year
            << "\ncover: "
            << (record->cover ? std::to_string(record->cover->size()) + " bytes" : "none")
            << "\ndescription:\n"
            << record->description << "\n";
  return 0;
}

const Command::Registration registration(
    "book", "FILE", "reads the title, author, ISBN, year and cover of a book file", book);

}  // namespace

}  // namespace brisek::tool
