/*
 * Turns an image into a JPEG with PosterImage and writes it to a second path; a BrisekError from
 * either step is printed and gives status 1.
 */
#include <iostream>

#include "BrisekCore/Imaging/PosterImage.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/FileIO.h"
#include "Command.h"

namespace brisek::tool {

namespace {

int poster(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) throw UsageError{"expected an image and an output file"};
  try {
    // The JPEG is complete in memory before the output is touched, so a failed preparation leaves
    // an existing output file as it was.
    std::string jpeg = PosterImage::prepare(arguments[0]);
    files::writeAtomically(arguments[1], jpeg);
    std::cout << jpeg.size() << " bytes written to " << arguments[1] << "\n";
    return 0;
  } catch (const BrisekError& error) {
    std::cerr << error.errorDescription() << "\n";
    return 1;
  }
}

const Command::Registration registration("poster", "IMAGE OUT",
                                         "prepares IMAGE as a poster and writes the JPEG to OUT",
                                         poster);

}  // namespace

}  // namespace brisek::tool
