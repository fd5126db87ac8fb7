/*
 * Tests one text with RelativePath, prints the verdict and the parent, and repeats the verdict as
 * the exit status, 0 for valid and 1 for invalid.
 */
#include <iostream>

#include "BrisekCore/Volumes/RelativePath.h"
#include "Command.h"

namespace brisek::tool {

namespace {

int pathCheck(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) throw UsageError{"expected one text"};
  const std::string& text = arguments[0];
  bool valid = RelativePath::isValid(text);
  // The parent is printed for an invalid text too.
  std::cout << (valid ? "valid" : "invalid") << "\nparent: \"" << RelativePath::parent(text)
            << "\"\n";
  return valid ? 0 : 1;
}

const Command::Registration registration("path-check", "TEXT",
                                         "tells whether TEXT is a valid path inside a volume",
                                         pathCheck);

}  // namespace

}  // namespace brisek::tool
