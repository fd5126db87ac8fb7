#pragma once

// The desktop as the controller sees it: a small set of interfaces, so that the controller runs
// the same under the window, in `brisek-headless` and in tests.
//
//   PageHost     evaluates a hook script in the page (the web view)
//   MainWindow   the main window: whether a sheet is attached, the page's header geometry
//   PanelRunner  open and save panels, shown as sheets on the main window
//   Shell        what the application shows beside the page: alerts, the light or dark theme,
//                a card's description panel
//   Workspace    opens a file in its default application and a link in the browser
//   UserDefaults the user's settings (a few string keys)
//   Machine      physical memory, the clock, a repeating timer, memory-pressure notifications
//   Volumes      the mounted volumes, a picked item's volume, mount and unmount notifications
//   KeyStore     the users' API keys of the online catalogues
//
// Forms: `SystemServices.h` gathers the ones that need no display (GLib, GIO, libmount); the
// window's come with the shell; `FolderVolumes`, `ScriptedPanels` and `MemoryKeys` serve the
// headless host and tests. Every callback that an interface delivers runs on the main thread of the runtime that
// made the subscription.
//
// Unless a member says otherwise, an interface is used on the main thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BrisekApp/Services/AppTheme.h"
#include "BrisekCore/Library/DescriptionBlock.h"
#include "BrisekCore/Metadata/MetadataProvider.h"
#include "BrisekCore/Support/Date.h"
#include "BrisekCore/Volumes/MountedVolume.h"

namespace brisek {

/// A running subscription to notifications; destroying it ends the subscription, after which
/// no callback of it runs.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

/// The page: the web view that shows it.
class PageHost {
 public:
  virtual ~PageHost() = default;
  /// Evaluates `script` in the page's main frame, without waiting for it and ignoring its result
  /// and any error.
  virtual void evaluate(std::string_view script) = 0;
};

/// A rectangle in points of the window's content.
struct ChromeRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ChromeRect&, const ChromeRect&) = default;
};

/// The main window as the controller sees it.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  /// A sheet (an open or save panel) is shown on the window.
  virtual bool hasAttachedSheet() const = 0;
  /// The page's draggable header rectangle and header height, as the page reported them.
  virtual void updateChrome(const ChromeRect& drag, double headerHeight) = 0;
};

/// One open or save panel.
struct PanelRequest {
  enum class Kind { open, save };
  Kind kind = Kind::open;
  std::string title;
  /// The confirming button.
  std::string prompt;
  /// A save panel's proposed name.
  std::string proposedName;
  /// What an open panel lets the user choose.
  bool chooseFiles = true;
  bool chooseFolders = false;
  /// A save panel may make folders.
  bool createFolders = false;
  /// The folder the panel opens at; none: the panel's own default.
  std::optional<std::filesystem::path> directory;
  /// The kinds of items offered, by type identifier ("app.brisek.library", "public.json",
  /// "public.image"); empty: any.
  std::vector<std::string> contentTypes;
};

/// Shows open and save panels as sheets on the main window.
class PanelRunner {
 public:
  virtual ~PanelRunner() = default;
  /// Shows the panel and later calls `done`, once, on the main thread, with the chosen location,
  /// or with nothing when the user cancelled. Never calls `done` inside `run`.
  virtual void run(const PanelRequest& request,
                   std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

/// An alert with its buttons, the first being the default.
struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
};

/// What a description panel shows: the card's title, the text, and the card's formatting of its
/// description (shown in place of the text when it has at least one block); and the theme it is
/// painted for first.
struct DescriptionContent {
  std::string title;
  std::string body;
  std::optional<std::vector<DescriptionBlock>> format;
  AppTheme theme = AppTheme::light;
};

/// The description panel of a card: a window of its own over the main window. Destroying the
/// object destroys the panel.
class DescriptionPanel {
 public:
  virtual ~DescriptionPanel() = default;
  /// Shows the panel, makes it the active window and brings it to the front.
  virtual void show() = 0;
  /// Repaints the panel for `theme`.
  virtual void applyTheme(AppTheme theme) = 0;
  /// Closes (hides) the panel and brings the window it was opened from to the front.
  virtual void close() = 0;
};

/// What the application shows besides the page.
class Shell {
 public:
  virtual ~Shell() = default;
  /// Shows an alert and returns; the user closes it.
  virtual void showAlert(const Alert& alert) = 0;
  /// Gives the whole application the light or the dark appearance. Never fails.
  virtual void applyTheme(AppTheme theme) = 0;
  /// Builds a description panel for `content`, belonging to the main window when there is one,
  /// sized and placed but not shown yet. Never fails.
  virtual std::unique_ptr<DescriptionPanel> makeDescriptionPanel(
      const DescriptionContent& content) = 0;
};

/// Opening files and links with the user's applications.
class Workspace {
 public:
  virtual ~Workspace() = default;
  /// Opens the link with the user's default handler; answers whether it was handed over.
  virtual bool openURL(const std::string& url) = 0;
  /// Opens the file in its default application and later calls `done`, once, on the main
  /// thread, with whether it was opened. Never calls `done` inside `openFile`.
  virtual void openFile(const std::filesystem::path& file, std::function<void(bool)> done) = 0;
};

/// The user's settings: string values under string keys.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  /// Stores the value at once for every later read; writing it to disk may come later and a
  /// failure to write it is not reported (the value stays for this run). Never throws.
  virtual void setString(std::string_view key, std::string_view value) = 0;
};

enum class MemoryPressure { warning, critical };

/// Facts of the machine the program runs on.
class Machine {
 public:
  virtual ~Machine() = default;
  /// The size of physical memory in bytes.
  virtual std::uint64_t physicalMemory() const = 0;
  /// The wall clock.
  virtual Date now() const = 0;
  /// Calls `tick` on the main thread every `interval`, the first time one interval from now,
  /// until the subscription ends.
  virtual std::unique_ptr<Subscription> repeat(std::chrono::milliseconds interval,
                                               std::function<void()> tick) = 0;
  /// Calls `handler` on the main thread whenever the system reports memory pressure, until the
  /// subscription ends.
  virtual std::unique_ptr<Subscription> observeMemoryPressure(
      std::function<void(MemoryPressure)> handler) = 0;
};

/// The mounted volumes and their changes.
class Volumes {
 public:
  virtual ~Volumes() = default;

  /// Every mounted volume, in listing order. May block on a slow device: call it off the main
  /// thread. Any thread; never fails.
  virtual std::vector<MountedVolume> mounted() = 0;

  /// The volume among `volumes` that holds the picked item, and the item's path on it. Throws
  /// as `VolumeDiscovery::source` does. Any thread.
  virtual std::pair<MountedVolume, std::string> source(
      const std::filesystem::path& picked, const std::vector<MountedVolume>& volumes) = 0;

  struct Observer {
    /// A volume was mounted.
    std::function<void()> mounted;
    /// The volume mounted at `root` was unmounted; absent when the notification did not say
    /// which.
    std::function<void(std::optional<std::filesystem::path> root)> unmounted;
  };
  /// Calls the observer on the main thread for every mount and unmount until the subscription
  /// ends.
  virtual std::unique_ptr<Subscription> observe(Observer observer) = 0;
};

/// The users' API keys of the online catalogues, one per provider. The calls may block (a D-Bus
/// round trip, an unlock prompt): call them from background work. Any thread.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  /// The stored key, or absent when there is none. Throws `MetadataError::credential` when the
  /// store fails or cannot be reached.
  virtual std::optional<std::string> read(MetadataProvider provider) = 0;
  /// Stores `key` unchanged, replacing the provider's key, or deletes it when `key` is absent
  /// (deleting a missing key is no error). Throws `MetadataError::credential`.
  virtual void write(const std::optional<std::string>& key, MetadataProvider provider) = 0;
};

/// The services a controller is made with. The page host and the main window are not among
/// them: the shell attaches them to the controller when it has made the window.
struct Services {
  std::shared_ptr<PanelRunner> panels;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<UserDefaults> defaults;
  std::shared_ptr<Machine> machine;
  std::shared_ptr<Volumes> volumes;
  /// Absent: no key store is reached, and every key operation fails as the store would.
  std::shared_ptr<KeyStore> keys = nullptr;
};

}  // namespace brisek
