/*
 * Creates or opens a library folder through LibraryStore and prints what the store holds. Creating
 * and opening end with the summary, while showing opens the store in the same way and lists the
 * disks, topics and cards after it. The printing functions only read the store they are given.
 */
#include <iostream>
#include <string>

#include "BrisekCore/Library/LibraryStore.h"
#include "Command.h"

namespace brisek::tool {

namespace {

void printSummary(const LibraryStore& store) {
  const Library& library = store.library();
  std::cout << "folder: " << store.folder().string() << "\nname: " << library.name
            << "\nversion: " << library.version << "\ndisks: " << library.disks.size()
            << "\ntopics: " << library.topics.size() << "\ncards: " << library.media.size()
            << "\n";
}

void printContents(const LibraryStore& store) {
  const Library& library = store.library();
  for (const Disk& disk : library.disks) {
    std::cout << "disk " << disk.id.text() << " \"" << disk.name << "\" volume " << disk.volumeID
              << (disk.internalDisk ? " internal" : " external") << "\n";
  }
  for (const Topic& topic : library.topics) {
    std::cout << "topic \"" << topic.rubric << "\" / \"" << topic.category << "\"\n";
  }
  for (const Media& card : library.media) {
    // A card can name a disk that the library does not list. The lookup then gives null, and the
    // disk's id is printed in place of its name.
    const Disk* disk = library.findDisk(card.diskID);
    std::cout << "card " << card.id.text() << " \"" << card.title << "\" at "
              << (disk ? disk->name : card.diskID.text()) << ":/" << card.path;
    // Counts only the sources beyond the card's own path: a card with that path and two more
    // prints "(+2 sources)".
    if (card.hasAdditionalSources()) {
      std::cout << " (+" << card.additionalSources->size() << " sources)";
    }
    if (card.sourceMissing.value_or(false)) std::cout << " missing";
    if (auto poster = card.displayedPoster()) std::cout << " poster " << *poster;
    std::cout << "\n";
  }
}

/// Creates, opens or shows a library folder through the library store.
int library(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) throw UsageError{"expected create, open or show and a path"};
  const std::string& action = arguments[0];
  const std::string& path = arguments[1];
  if (action == "create") {
    // The store is a temporary that lives until the end of this statement, long enough for the
    // summary to be read from it.
    printSummary(*LibraryStore::create(path));
  } else if (action == "open") {
    printSummary(*LibraryStore::open(path));
  } else if (action == "show") {
    // Held in a variable because two calls read it; the folder is opened once for both.
    auto store = LibraryStore::open(path);
    printSummary(*store);
    printContents(*store);
  } else {
    throw UsageError{"unknown action '" + action + "'"};
  }
  return 0;
}

const Command::Registration registration("library", "create|open|show PATH",
                                         "creates a library folder, or opens one and describes it",
                                         library);

}  // namespace

}  // namespace brisek::tool
