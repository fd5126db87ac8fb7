#pragma once

#include "BrisekCore/Support/Json.h"

namespace brisek {

/// What a recorded path is; stored and written as its text value.
enum class EntryKind { folder, file, audio, video, image, link, other };

/// True for the kinds that may become a card source as a file: file, audio, video and image.
constexpr bool canImportFile(EntryKind kind) {
  return kind == EntryKind::file || kind == EntryKind::audio || kind == EntryKind::video ||
         kind == EntryKind::image;
}

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::EntryKind, {brisek::EntryKind::folder, "folder"},
                 {brisek::EntryKind::file, "file"}, {brisek::EntryKind::audio, "audio"},
                 {brisek::EntryKind::video, "video"}, {brisek::EntryKind::image, "image"},
                 {brisek::EntryKind::link, "link"}, {brisek::EntryKind::other, "other"})
