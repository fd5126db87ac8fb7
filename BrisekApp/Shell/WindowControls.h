#pragma once

#include <gtk/gtk.h>

#include <array>
#include <optional>

#include "BrisekApp/Shell/GlassPainter.h"

namespace brisek {

/// A window's own title-bar buttons (close, minimise, zoom) in a strip 78 points wide at the top
/// left of its content, painted as glass circles (`GlassPainter`) over nearly transparent GTK
/// buttons that take the clicks. The rest of the strip takes no input: presses and movement
/// there reach what lies below (the page).
///
/// Integrated, the buttons are shown; not integrated (in full screen), the strip is hidden. The
/// buttons may be disabled (while a sheet is attached), and the painter dims them when the window
/// is not active, while one is pressed, and shows their symbols while the pointer is over the
/// strip.
///
/// Main thread only. The object owns its widgets until `install` hands them to the content; the
/// window and the content must outlive it.
class WindowControls {
 public:
  /// The strip's width, and where the buttons' centres lie.
  static constexpr int width = 78;
  static constexpr double firstCentre = 20;
  static constexpr double spacing = 20;
  /// The size of each button, a little larger than its circle.
  static constexpr int buttonSize = 16;
  /// The opacity of the GTK buttons under the painter.
  static constexpr double buttonOpacity = 0.03;

  enum class Kind { close, minimise, zoom };
  static constexpr std::array<Kind, 3> kinds{Kind::close, Kind::minimise, Kind::zoom};

  WindowControls();
  ~WindowControls();
  WindowControls(const WindowControls&) = delete;
  WindowControls& operator=(const WindowControls&) = delete;

  /// Adds the strip over `content` (the window's content, which fills it) at the top left, with
  /// its buttons acting on `window`, and follows the pointer over it; integrated.
  void install(GtkWindow* window, GtkOverlay* content);
  /// Gives the strip the height of the content's header (placing the controls).
  void place(double headerHeight);
  /// Shows the own buttons (true) or hides the whole strip (false).
  void setIntegrated(bool on);
  bool integrated() const { return integrated_; }
  /// Enables or disables every own button, and redraws.
  void setEnabled(bool enabled);
  /// The index of the shown, enabled button under a point of the content (in its coordinates,
  /// from its top-left corner); nothing when the strip is hidden or no such button is there.
  std::optional<int> buttonIndex(double x, double y) const;

  /// Marks each button as pressed from the left button's press on it to its release (or a
  /// broken grab), as the window's own title-bar buttons are tracked.
  void trackPresses();
  /// The button being pressed; redraws.
  void setPressed(std::optional<int> index);
  std::optional<int> pressed() const { return pressed_; }
  /// Whether the pointer is over the strip.
  bool hovering() const { return hovering_; }
  /// Marks the painter for redrawing.
  void redraw();
  /// What the painter draws now.
  GlassState glassState() const;

  /// The point of `event` in `widget`'s coordinates (from its top-left corner), when the event
  /// has one and the widget a window.
  static bool eventPoint(const GdkEvent* event, GtkWidget* widget, double* x, double* y);

  GtkWidget* widget() const { return strip_; }
  GtkWidget* button(int index) const { return buttons_[index]; }
  double headerHeight() const { return headerHeight_; }

 private:
  static gboolean onDraw(GtkWidget* widget, cairo_t* cairo, gpointer self);
  static void onClicked(GtkButton* button, gpointer self);
  static gboolean onButtonPress(GtkWidget* button, GdkEventButton* event, gpointer self);
  static gboolean onButtonRelease(GtkWidget* button, GdkEvent* event, gpointer self);
  static void onMotion(GtkEventControllerMotion* motion, double x, double y, gpointer self);
  static void onLeave(GtkEventControllerMotion* motion, gpointer self);
  void layout();
  void setHovering(bool hovering);

  GtkWindow* window_ = nullptr;
  GtkOverlay* content_ = nullptr;
  GtkWidget* strip_;
  std::array<GtkWidget*, 3> buttons_{};
  GtkEventController* tracking_ = nullptr;
  double headerHeight_ = 0;
  bool integrated_ = false;
  bool hovering_ = false;
  std::optional<int> pressed_;
};

}  // namespace brisek
