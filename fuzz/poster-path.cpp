// The poster scheme's URLs as the web view hands them over: parsed, their last component decoded
// and judged by the store's name rules, the file read beneath the library folder without
// following a link. The library holds one poster; beside it, outside the library, lies another
// file, and a poster name in the library is a link to it. Only the poster's own bytes are ever
// served.

#include <optional>

#include "ControllerHost.h"

using namespace brisek;

namespace {

constexpr std::string_view posterName = "poster_0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0.jpg";
constexpr std::string_view posterBytes = "\xFF\xD8\xFF\xE0inside\xFF\xD9";

fuzz::ControllerHost& host() {
  static fuzz::ControllerHost& host = [&]() -> fuzz::ControllerHost& {
    fuzz::ControllerHost& made = fuzz::ControllerHost::shared();
    std::filesystem::path posters = made.store->postersFolder();
    files::writeAtomically(posters / posterName, posterBytes);
    files::writeAtomically(fuzz::scratchFolder() / "outside.jpg", "outside");
    std::filesystem::create_symlink(fuzz::scratchFolder() / "outside.jpg",
                                    posters / "poster_link.jpg");
    std::filesystem::create_directories(made.store->artworkFolder());
    files::writeAtomically(made.store->artworkFolder() / "provider_nobody.jpg", "artwork");
    return made;
  }();
  return host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ControllerHost& made = host();
  Task<std::optional<std::string>> task =
      made.controller->posterData(std::string(fuzz::bytes(data, size)));
  fuzz::require(made.runtime->runUntil([&] { return task.isDone(); }, std::chrono::seconds(20)),
                "every poster request ends");
  std::optional<std::string> served = task.result();
  fuzz::require(!served || *served == posterBytes, "only the library's poster is served");
  made.settle();
  return 0;
}
