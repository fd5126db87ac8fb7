#pragma once

// The records of the card editor's one open draft: the draft the controller keeps (`Draft`),
// the view of it that "draft" and "prepareBatch" answer (`DraftView`), and the fields read from
// a book file (`BookFields`), which the draft keeps and the page is shown.
//
// Plain values, made, changed and read on the main thread by the card workflows; only the views
// are encoded (keys in declaration order, absent optional fields left out). A draft's captured
// snapshot is shared read-only, so that handing it to the staging of a save copies nothing.

#include <optional>
#include <string>

#include "BrisekCore/Library/Disk.h"
#include "BrisekCore/Library/Media.h"
#include "BrisekCore/Library/PosterEdit.h"
#include "BrisekCore/Metadata/BookFileMetadata.h"
#include "BrisekCore/Metadata/BookReference.h"
#include "BrisekCore/Metadata/ProviderAttachment.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/Uuid.h"
#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/MediaStats.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

/// What a book file yielded for a draft. The cover itself is not part of the record: the draft
/// takes it as its poster.
struct BookFields {
  std::string title;
  std::string author;
  std::string description;
  BookReference reference;
  /// The book file gave cover data (of any length).
  bool hasCover = false;

  BookFields() = default;
  /// The texts and the reference copied unchanged; `hasCover` when the metadata holds a cover.
  explicit BookFields(const BookFileMetadata& metadata)
      : title(metadata.title),
        author(metadata.author),
        description(metadata.description),
        reference(metadata.reference),
        hasCover(metadata.cover.has_value()) {}

  BRISEK_JSON_FIELDS(BookFields, title, author, description, reference, hasCover)
};

/// The one open card draft: a proposed card (new, or an existing card being edited) bound to
/// one file or folder on one disk. Never encoded.
struct Draft {
  /// A new random id for every draft, also one that edits a card (never the card's id).
  Uuid id;
  /// A registered disk, or for a picked item on a volume that is no library disk yet a new
  /// record made from the volume, registered only when the draft is saved.
  Disk disk;
  /// The file's or folder's path relative to the volume root ("" is the root).
  std::string path;
  /// The proposed title.
  std::string name;
  /// The card being edited, as it was when the draft was opened; none for a new card.
  std::optional<Media> item;
  MediaStats stats;
  EntryKind kind = EntryKind::folder;

  /// For a draft from a saved snapshot: the id whose snapshot was read (the disk's, or the card
  /// or source named as its scope).
  std::optional<Uuid> snapshotID;
  /// For a picked item: the snapshot captured of it, which a save keeps as the card's own.
  SharedSnapshot scope;
  /// What saving does to the card's poster.
  PosterEdit poster = PosterEdit::keep();
  /// Provider metadata chosen for the draft, handed to the store when it is saved.
  std::optional<ProviderAttachment> enrichment;
  /// The volume that holds the file or folder: the one it was picked on, else the one uniquely
  /// mounted with the disk's identity when the draft was made.
  std::optional<MountedVolume> volume;
  /// Fields read from the draft's book file.
  std::optional<BookFields> bookFields;

  /// A draft that edits `card`, whose disk is `cardDisk`: the card's path, title, statistics and
  /// kind (folder when the card has none).
  static Draft ofCard(const Media& card, Disk cardDisk) {
    Draft draft;
    draft.id = Uuid::random();
    draft.disk = std::move(cardDisk);
    draft.path = card.path;
    draft.name = card.title;
    draft.item = card;
    draft.stats = card.stats;
    draft.kind = card.sourceKind.value_or(EntryKind::folder);
    return draft;
  }
  /// A draft of a new card for a snapshot's entry at `path` on `entryDisk`: the entry's
  /// suggested title, statistics and kind. `snapshotID` names the snapshot it was read from;
  /// none for a capture.
  static Draft ofEntry(Disk entryDisk, std::string path, const Entry& entry,
                       std::optional<Uuid> snapshotID) {
    Draft draft;
    draft.id = Uuid::random();
    draft.disk = std::move(entryDisk);
    draft.path = std::move(path);
    draft.name = entry.suggestedTitle();
    draft.stats = entry.stats;
    draft.kind = entry.kind;
    draft.snapshotID = snapshotID;
    return draft;
  }
  /// A draft of a new card for an item captured now at `path` on `picked`: the capture's root
  /// makes the fields, and the capture is kept as the draft's scope.
  static Draft ofCapture(Disk captureDisk, std::string path, SharedSnapshot capture,
                         MountedVolume picked) {
    Draft draft = ofEntry(std::move(captureDisk), std::move(path), capture->root, std::nullopt);
    draft.scope = std::move(capture);
    draft.volume = std::move(picked);
    return draft;
  }
};

/// The editor's view of the open draft: the answer of "draft" and "prepareBatch".
struct DraftView {
  Uuid id;
  /// The name of the draft's disk.
  std::string disk;
  Uuid diskID;
  std::string path;
  std::string name;
  std::optional<Media> item;
  MediaStats stats;
  EntryKind kind = EntryKind::folder;
  std::optional<BookFields> book;
  /// True only in the answer in which a folder cover was found and became the poster.
  bool hasFolderCover = false;

  DraftView() = default;
  DraftView(const Draft& draft, bool foundFolderCover)
      : id(draft.id),
        disk(draft.disk.name),
        diskID(draft.disk.id),
        path(draft.path),
        name(draft.name),
        item(draft.item),
        stats(draft.stats),
        kind(draft.kind),
        book(draft.bookFields),
        hasFolderCover(foundFolderCover) {}

  BRISEK_JSON_FIELDS(DraftView, id, disk, diskID, path, name, item, stats, kind, book,
                     hasFolderCover)
};

}  // namespace brisek
