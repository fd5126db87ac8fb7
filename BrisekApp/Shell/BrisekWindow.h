#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// The main window: a GTK application window whose whole content is the web view.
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
  /// view, which the window takes) filling it, centred, then placed at the remembered frame.
  BrisekWindow(GtkApplication* application, GtkWidget* content, UserDefaults& defaults);
  ~BrisekWindow() override;
  BrisekWindow(const BrisekWindow&) = delete;
  BrisekWindow& operator=(const BrisekWindow&) = delete;

  GtkWindow* gtkWindow() const { return window_; }
  /// Shows the window, raises it and gives it the focus.
  void present();
  /// The window is in full screen.
  bool isFullScreen() const { return fullScreen_; }
  /// Writes the current frame to the defaults at once (also done a moment after every move or
  /// resize).
  void saveFrame();

  /// A sheet begins or ends on the window: a panel shown modally above it.
  void beginSheet(GtkWindow* sheet);
  void endSheet();

  // MainWindow
  bool hasAttachedSheet() const override { return sheet_ != nullptr; }
  /// Keeps the part of `drag` inside the page's header (the content's width, the smaller of the
  /// content's height and `headerHeight`) as the drag region, and the header height.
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
  void restoreFrame();
  std::optional<Frame> currentFrame() const;

  UserDefaults& defaults_;
  GtkWindow* window_;
  GtkWidget* content_;
  GtkWindow* sheet_ = nullptr;
  ChromeRect dragRegion_;
  double headerHeight_ = initialHeaderHeight;
  bool fullScreen_ = false;
  bool maximized_ = false;
  unsigned saveTimer_ = 0;
};

}  // namespace brisek
