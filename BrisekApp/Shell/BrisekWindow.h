#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "BrisekApp/Services/Services.h"
#include "BrisekApp/Shell/WindowControls.h"

namespace brisek {

/// The main window: a GTK application window whose whole content is the web view, without the
/// system's title bar: the page draws its own header up to the window's top edge, and the window
/// adds what a title bar gives natively.
///
/// - Its own close, minimise and zoom buttons (`WindowControls`) at the top left of the content,
///   at the height of the page's header.
/// - Dragging: a left press in the part of the header that the page reported (`updateChrome`)
///   moves the window; a double press there does what the desktop's title-bar double-click
///   setting says ("gtk-titlebar-double-click": "minimize" minimises, "none" does nothing,
///   "lower" lowers, "menu" shows the window menu, anything else or nothing maximizes or restores
///   the window). Such presses never reach the page; everything else does, unchanged. While a
///   sheet is attached, in full screen or before the page reported its header, no press drags.
/// - Full screen, as events to its delegate: GTK reports only that the window entered or left
///   full screen, so "will enter" is told when the window asks for it (or, when the window
///   manager made the window full screen by itself, just before "did enter"), and "failed" when
///   no full-screen state followed the window's request within `fullScreenWait`.
/// - Sheets: while one is attached, the own buttons are disabled.
///
/// It is made once and kept for the rest of the process: closing it only hides it, and showing
/// it again shows the same content. Its size (and, where the window system tells it, its
/// position) is remembered in the user defaults under "BrisekMainWindow" and given back to the
/// next window made with the same defaults. It is also the controller's `MainWindow`: whether a
/// sheet (a panel of `GtkPanels`) is attached, and the page's header geometry.
///
/// Main thread only. The object owns its GTK window and destroys it when it goes away; the
/// defaults must outlive it.
class BrisekWindow : public MainWindow {
 public:
  /// The size of the content at creation and the smallest one, in points.
  static constexpr int contentWidth = 1340;
  static constexpr int contentHeight = 850;
  static constexpr int minimumWidth = 740;
  static constexpr int minimumHeight = 530;
  /// The window's title, shown by the desktop's window lists rather than in the window.
  static constexpr const char* title = "Бризек";
  /// The user-defaults key of the remembered frame.
  static constexpr std::string_view frameKey = "BrisekMainWindow";
  /// The page's header height before the page reports its own.
  static constexpr double initialHeaderHeight = 66;
  /// How long the window waits for the full screen it asked for before it counts as refused.
  static constexpr std::chrono::milliseconds fullScreenWait{2000};

  /// What the window tells the application, on the main thread, as its events happen. Each
  /// member may be empty.
  struct Delegate {
    std::function<void()> willEnterFullScreen;
    std::function<void()> didEnterFullScreen;
    std::function<void()> didExitFullScreen;
    std::function<void()> failedToEnterFullScreen;
    /// The window became the active one, or stopped being it.
    std::function<void()> becameKey;
    std::function<void()> resignedKey;
  };

  /// What a press in the drag region did.
  enum class DragAction { move, maximize, minimize, lower, menu, none };
  /// What a double press in the drag region does for a value of "gtk-titlebar-double-click".
  static DragAction doubleClickAction(const char* setting);

  /// A remembered frame: a position where the window system reports one, and a size.
  struct Frame {
    std::optional<int> x;
    std::optional<int> y;
    int width = contentWidth;
    int height = contentHeight;
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  /// "X Y WIDTH HEIGHT", or "WIDTH HEIGHT" without a position.
  static std::string frameText(const Frame& frame);
  /// The frame of such a text; nothing for any other text or a size below the minimum.
  static std::optional<Frame> parseFrame(std::string_view text);

  /// Makes the hidden window for `application`, with `content` (a widget, typically the web
  /// view, which the window takes) filling it under the own buttons, centred, then placed at the
  /// remembered frame.
  BrisekWindow(GtkApplication* application, GtkWidget* content, UserDefaults& defaults);
  ~BrisekWindow() override;
  BrisekWindow(const BrisekWindow&) = delete;
  BrisekWindow& operator=(const BrisekWindow&) = delete;

  GtkWindow* gtkWindow() const { return window_; }
  /// The content: the page with the own buttons over it.
  GtkOverlay* content() const { return GTK_OVERLAY(content_); }
  GtkWidget* page() const { return page_; }
  WindowControls& controls() { return controls_; }
  void setDelegate(Delegate delegate) { delegate_ = std::move(delegate); }
  /// Places the own buttons at the height of the page's header.
  void placeControls();
  /// Enables or disables the own buttons.
  void enableIntegratedControls(bool enabled);
  /// Asks for full screen, or to leave it.
  void setFullScreen(bool on);
  void toggleFullScreen() { setFullScreen(!fullScreen_); }
  /// Maximizes the window, or restores it when it is maximized.
  void zoom();
  /// Called after each press in the drag region, with what it did (for tests and benchmarks).
  void onDragAction(std::function<void(DragAction)> observer) {
    dragObserver_ = std::move(observer);
  }
  /// Shows the window, raises it and gives it the focus.
  void present();
  /// The window is in full screen.
  bool isFullScreen() const { return fullScreen_; }
  /// Writes the current frame to the defaults at once (also done a moment after every move or
  /// resize).
  void saveFrame();

  /// A sheet begins or ends on the window: a panel shown modally above it. The own buttons are
  /// disabled meanwhile.
  void beginSheet(GtkWindow* sheet);
  void endSheet();

  // MainWindow
  bool hasAttachedSheet() const override { return sheet_ != nullptr; }
  /// Keeps the part of `drag` inside the page's header (the content's width, the smaller of the
  /// content's height and `headerHeight`) as the drag region, and the header height, and places
  /// the own buttons.
  void updateChrome(const ChromeRect& drag, double headerHeight) override;

  /// The page's draggable header, in points from the content's top-left corner; empty until the
  /// page reports it.
  const ChromeRect& dragRegion() const { return dragRegion_; }
  double headerHeight() const { return headerHeight_; }

 private:
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onConfigure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean onSaveTimeout(gpointer self);
  static gboolean onPagePress(GtkWidget* page, GdkEventButton* event, gpointer self);
  static gboolean onPageRelease(GtkWidget* page, GdkEventButton* event, gpointer self);
  static void onActive(GObject* window, GParamSpec* property, gpointer self);
  static gboolean onFullScreenWaited(gpointer self);
  void restoreFrame();
  std::optional<Frame> currentFrame() const;
  /// The press count of a press at that time and root position: one more than the last press
  /// when it came within the desktop's double-click time and distance, else 1.
  int countPress(std::uint32_t time, double rootX, double rootY);
  void dragAction(DragAction action, const GdkEvent* event);

  UserDefaults& defaults_;
  GtkWindow* window_;
  GtkWidget* page_;
  GtkWidget* content_;
  WindowControls controls_;
  Delegate delegate_;
  std::function<void(DragAction)> dragObserver_;
  GtkWindow* sheet_ = nullptr;
  ChromeRect dragRegion_;
  double headerHeight_ = initialHeaderHeight;
  bool fullScreen_ = false;
  bool maximized_ = false;
  bool active_ = false;
  /// The last press of the left button was the window's, and so are its release and GDK's
  /// double- and triple-press events after it.
  bool swallowing_ = false;
  /// The window asked for full screen and waits for it.
  unsigned fullScreenTimer_ = 0;
  unsigned saveTimer_ = 0;
  struct LastPress {
    std::uint32_t time = 0;
    double x = 0;
    double y = 0;
    int count = 0;
  } lastPress_;
};

}  // namespace brisek
