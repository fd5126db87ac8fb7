#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "BrisekApp/Services/Services.h"

typedef struct _GKeyFile GKeyFile;

namespace brisek {

/// The user defaults of the program: a GLib key file ("settings.ini" in the "brisek" folder of
/// the user's configuration folder), read once when made and written whole and atomically after
/// every change.
///
/// The values live in memory on the main thread; each change hands the file's new text to a
/// writer thread of its own, so that the main thread never waits for the disk. Writes are
/// coalesced: the writer writes the newest text and skips texts that a later change replaced. A
/// write that fails (a read-only folder) is dropped; the value stays for this run. Destroying
/// the object waits for the last write.
class KeyFileDefaults : public UserDefaults {
 public:
  /// Settings kept in `file`; its folder is made when the first write needs it. A missing or
  /// unreadable file counts as empty.
  explicit KeyFileDefaults(std::filesystem::path file);
  ~KeyFileDefaults() override;

  /// `$XDG_CONFIG_HOME/brisek/settings.ini` (`~/.config` when the variable is not set).
  static std::filesystem::path standardFile();

  std::optional<std::string> string(std::string_view key) const override;
  void setString(std::string_view key, std::string_view value) override;

  /// Waits until every change so far is written, or its write failed. Main thread.
  void flush();

 private:
  void writeLoop();

  std::filesystem::path file_;
  GKeyFile* keys_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<std::string> pending_;  // the newest text not yet taken by the writer
  std::uint64_t requested_ = 0;         // changes made
  std::uint64_t settled_ = 0;           // changes written or dropped
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace brisek
