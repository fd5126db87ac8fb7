#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "BrisekCore/Volumes/Entry.h"
#include "BrisekCore/Volumes/EntryKind.h"
#include "BrisekCore/Volumes/EntryPage.h"
#include "BrisekCore/Volumes/FileInfo.h"
#include "BrisekCore/Volumes/FileSignature.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "BrisekCore/Volumes/ScanProgress.h"
#include "BrisekCore/Volumes/ScanProgressReporter.h"
#include "BrisekCore/Volumes/Snapshot.h"

namespace brisek {

class FolderWatch;

/// The scanner: turns one place on a mounted volume (the whole volume, a folder or one regular
/// file) into a `Snapshot`, and lists a folder as it is right now (the live listing).
///
/// The walk is physical: it never follows a symbolic link and never leaves the volume's device
/// or file system. Every item is classified into an `EntryKind` (three fixed extension sets,
/// then the GIO content type of the extension), recorded with its size, date and statistics;
/// durations of audio and video files are taken over from the previous snapshot when the file's
/// signature proves it unchanged, and the rest are measured several at a time after the walk;
/// folder statistics are summed, children ordered (folders first, then the file manager's order
/// of names), and the volume is checked to still hold the scanned place.
///
/// Every operation runs on the caller's thread, keeps no state between calls and may run for
/// several volumes at once; only the walk's readers, the sorting of the children lists and the
/// measuring of durations use worker threads of their own, which end before the call returns.
/// Long operations take a stop token, check it between items and throw `CancellationError`;
/// a cancelled or failed scan returns nothing partial.
struct SnapshotReader {
  SnapshotReader() = delete;

  /// Receives progress values; called on the scanning thread only, never from two threads at
  /// once.
  using Report = std::function<void(const ScanProgress&)>;
  /// Measures the duration in seconds of the file at a path; may run on several threads at
  /// once and should return soon after its stop token is triggered.
  using Measure =
      std::function<std::optional<double>(const std::filesystem::path&, std::stop_token)>;
  /// Kinds found per lower-cased extension, filled on first use.
  using KindMemo = std::unordered_map<std::string, EntryKind, PathHash, std::equal_to<>>;

  /// An audio or video file whose duration is being measured.
  struct Candidate {
    /// The absolute path the walk reported.
    std::filesystem::path url;
    /// The relative path, the key of its entry.
    std::string path;
    /// The signature the walk saw; a duration is kept only when the file still has it.
    std::optional<FileSignature> signature;
  };

  /// A snapshot of the folder or regular file at `path` on `volume`. A folder is scanned with
  /// four measurements at once and `measureDuration`; a regular file gives a snapshot of itself
  /// alone, its duration taken over from `previous` when its signature is unchanged and the
  /// stored duration is usable, else measured. Throws the errors of `MountedVolume::resolve`,
  /// the POSIX error of a failing lstat, `BrisekError::invalidPath()` for anything else than a
  /// folder or a regular file, `BrisekError::scanFailed` when the file changed while it was
  /// read, and `CancellationError`.
  static Snapshot capture(const MountedVolume& volume, std::string_view path,
                          const Snapshot* previous, const Report& report = {},
                          std::stop_token stop = {});

  /// A snapshot of the folder at `path` on `volume` with everything below it. At most
  /// `maxConcurrentMeasurements` (clamped to 1...8) durations are measured at once with
  /// `measure`. Places that cannot be read are listed in `unreadablePaths` and counted as
  /// skipped; other read errors end the scan. Throws the errors of `resolve`, POSIX errors,
  /// `BrisekError::invalidPath()` for a place that is not a folder, `BrisekError::disconnected()`
  /// when the volume no longer holds the place at the end, and `CancellationError`.
  /// `folders`, when given, is handed to the walk (`VolumeTraversal`), which tells it of every
  /// folder it reads and of its end.
  static Snapshot scan(const MountedVolume& volume, std::string_view path,
                       const Snapshot* previous, int maxConcurrentMeasurements,
                       const Measure& measure, const Report& report = {},
                       std::stop_token stop = {}, FolderWatch* folders = nullptr);

  /// The one measuring operation of the program: `MediaDuration::measure`.
  static std::optional<double> measureDuration(const std::filesystem::path& url,
                                               std::stop_token stop);
  /// False when `measure` can measure nothing at all: it is empty, or it is `measureDuration`
  /// and FFmpeg cannot be loaded. A scan then hands no file to it: each file that would be
  /// measured keeps an unknown duration at the cost of any other file.
  static bool canMeasure(const Measure& measure);

  /// The live row of the regular file at `path`: a page with that one row, total 1, next offset
  /// 1. Throws the errors of `resolve`, the POSIX error of lstat, and
  /// `BrisekError::invalidPath()` when the item is not a regular file.
  static EntryPage liveFile(const MountedVolume& volume, std::string_view path);

  /// One page of the folder at `path` as it is now: its direct items, folders first, then by the
  /// file manager's order of names; rows only for the window [offset, offset + limit) (both
  /// clamped), made from lstat facts without durations or totals. Items on another device or
  /// file system, and items whose names are not valid UTF-8 (they cannot be sent), give no row
  /// but count in `total`. A large folder is read by threads of its own (`FolderListing`), each
  /// part put in order on its reader's thread. Throws the errors of `resolve`, and the POSIX
  /// error of a listing or of an lstat that fails (no partial page).
  static EntryPage livePage(const MountedVolume& volume, std::string_view path,
                            std::int64_t offset, std::int64_t limit);

  /// The kind of an item: folder, link or other from its type, a regular file by its name's
  /// extension (memoised in `memo`).
  static EntryKind kind(std::string_view name, const FileInfo& info, KindMemo& memo);
  /// The kind of a regular file with the lower-cased extension `extension`.
  static EntryKind regularKind(std::string_view extension);
  /// The extension by the file manager's rule: the text after the last "." of the name; empty
  /// when there is no "." or the only one is the first character.
  static std::string_view pathExtension(std::string_view name);

  /// True for the read errors after which a scan goes on: EACCES, EPERM, ENOENT, ENOTDIR.
  static bool isLocalReadFailure(const std::error_code& error);

  /// Where an unreadable place `unreadable` is counted in a scan of `scanned`: the nearest
  /// recorded folder or item at or above it, or null for the scan's root. The climb ends at
  /// the scan's root and at the volume root, also for a place outside the scanned folder.
  static Entry* skippedTarget(Snapshot& snapshot, std::string_view scanned,
                              std::string_view unreadable);

  /// Measures the entries of `snapshot` with the store indices `candidates` (at most `limit` at
  /// once, the next starting as one ends; a file's path is `prefix` followed by its entry's
  /// path), writes each usable duration into its entry in order of completion, and reports
  /// through `reporter` (forced at the start and the end of the phase, throttled in between).
  /// Returns early, with every measurement ended, when `stop` is triggered.
  static void measureCandidates(const std::vector<std::uint32_t>& candidates,
                                std::string_view prefix, int limit, const Measure& measure,
                                Snapshot& snapshot, ScanProgressReporter& reporter,
                                std::stop_token stop);
  /// The candidate of the entry with store index `index`: its path, its signature as recorded,
  /// and `prefix` followed by its path as the file to read.
  static Candidate candidateAt(const Snapshot& snapshot, std::uint32_t index,
                               std::string_view prefix);
};

}  // namespace brisek
