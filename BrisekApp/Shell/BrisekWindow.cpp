/*
 * Builds the main window around the page's widget and answers its presses, state changes and
 * closing. Presses in the drag region that `updateChrome` sets are kept from the page and become
 * window moves or the desktop's double-click action. `fullScreen_` and `maximized_` change only in
 * `onWindowState`, when GDK reports the new state; the methods that ask for a change merely send
 * the request. The frame travels as text through the user defaults: `restoreFrame` reads it once
 * in the constructor, and `saveFrame` writes it after a quiet moment or on closing. Two timers,
 * one for saving and one for entering full screen, hold a pointer to the window object and are
 * removed in its destructor.
 */
#include "BrisekApp/Shell/BrisekWindow.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace brisek {

namespace {

/// How long after the last move or resize the frame is written.
constexpr unsigned frameSaveDelayMilliseconds = 300;

/// sRGB red 0.1, green 0.1, blue 0.16: the colour behind the page while it is not drawn yet.
constexpr const char* windowStyle = "window.brisek-main { background-color: rgb(10%, 10%, 16%); }";

// Rectangles that only touch count as apart. A drag area of 1200 by 80 at the origin and a header
// of 1000 by 52 there give 1000 by 52.
ChromeRect intersection(const ChromeRect& a, const ChromeRect& b) {
  double left = std::max(a.x, b.x);
  double top = std::max(a.y, b.y);
  double right = std::min(a.x + a.width, b.x + b.width);
  double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return ChromeRect{};
  return ChromeRect{left, top, right - left, bottom - top};
}

// Reads `x` and `y` unchecked, so the caller must have made sure that both are set. The work area
// leaves out desktop panels; overlapping it by a single pixel is enough.
bool onSomeMonitor(GdkDisplay* display, const BrisekWindow::Frame& frame) {
  GdkRectangle wanted{*frame.x, *frame.y, frame.width, frame.height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&wanted, &area, nullptr)) return true;
  }
  return false;
}

// Wayland does not tell a client where its windows lie, so a position is stored and restored only
// on X11.
bool reportsPositions(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

}  // namespace

// Gives "100 50 1200 800" with a position and "1200 800" without one. Both coordinates must be set
// for either to be written, as `parseFrame` accepts two or four numbers, not three.
std::string BrisekWindow::frameText(const Frame& frame) {
  std::string text;
  if (frame.x && frame.y) text = std::to_string(*frame.x) + " " + std::to_string(*frame.y) + " ";
  return text + std::to_string(frame.width) + " " + std::to_string(frame.height);
}

// Strict reverse of `frameText`: text of another form, or a size below the minimum, gives nothing,
// and the window then keeps its default size.
std::optional<BrisekWindow::Frame> BrisekWindow::parseFrame(std::string_view text) {
  std::vector<int> numbers;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    int value = 0;
    auto [next, failed] = std::from_chars(at, end, value);
    // A number too large for an int fails here, as does a fifth number. A minus sign is accepted,
    // since a window on a monitor to the left can have a negative x.
    if (failed != std::errc() || numbers.size() == 4) return std::nullopt;
    numbers.push_back(value);
    at = next;
    if (at == end) break;
    // One blank between numbers, and none at the end.
    if (*at++ != ' ' || at == end) return std::nullopt;
  }
  Frame frame;
  if (numbers.size() == 4) {
    frame.x = numbers[0];
    frame.y = numbers[1];
  } else if (numbers.size() != 2) {
    return std::nullopt;
  }
  // The size is the last pair in both forms: in "100 50 1200 800" the indexes are 2 and 3, in
  // "1200 800" they are 0 and 1.
  frame.width = numbers[numbers.size() - 2];
  frame.height = numbers[numbers.size() - 1];
  if (frame.width < minimumWidth || frame.height < minimumHeight) return std::nullopt;
  return frame;
}

BrisekWindow::BrisekWindow(GtkApplication* application, GtkWidget* content, UserDefaults& defaults)
    : defaults_(defaults),
      window_(GTK_WINDOW(gtk_application_window_new(application))),
      page_(content),
      content_(gtk_overlay_new()) {
  // Holds a reference of our own, so that `window_` stays a valid object until the destructor
  // gives it up, even if GTK drops the window earlier.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, title);
  gtk_window_set_default_size(window_, contentWidth, contentHeight);
  // A title bar that is never shown: the window draws its own frame (client-side decorations,
  // with the desktop's resizing edges) and no system title bar, so the page reaches the top.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_titlebar(window_, titlebar);
  // The page cannot shrink below the minimum, so neither can the window.
  gtk_widget_set_size_request(page_, minimumWidth, minimumHeight);
  gtk_container_add(GTK_CONTAINER(content_), page_);
  gtk_widget_show(page_);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_widget_show(content_);
  controls_.install(window_, GTK_OVERLAY(content_));
  placeControls();
  controls_.trackPresses();
  // Presses are seen before the page's own handling of them, so that those in the drag region
  // never reach it.
  g_signal_connect(page_, "button-press-event", G_CALLBACK(onPagePress), this);
  g_signal_connect(page_, "button-release-event", G_CALLBACK(onPageRelease), this);

  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, windowStyle, -1, nullptr);
  GtkStyleContext* context = gtk_widget_get_style_context(GTK_WIDGET(window_));
  // A provider added to one style context applies to that widget alone, so the dark background
  // does not reach the page or other windows. The context keeps its own reference to the provider.
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, "brisek-main");
  g_object_unref(style);

  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
  // Comes after the default size is set, so that a remembered size replaces it.
  restoreFrame();
}

// Timers and handlers go first: both carry `this`, and destroying the window could otherwise call
// back into a half-destroyed object. `page_` must still be alive here, as its handlers are
// disconnected through it.
BrisekWindow::~BrisekWindow() {
  if (saveTimer_ != 0) g_source_remove(saveTimer_);
  if (fullScreenTimer_ != 0) g_source_remove(fullScreenTimer_);
  g_signal_handlers_disconnect_by_data(page_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void BrisekWindow::restoreFrame() {
  std::optional<Frame> frame;
  if (auto text = defaults_.string(frameKey)) frame = parseFrame(*text);
  // Centred first; a remembered frame replaces that where it still lies on a monitor.
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (!frame) return;
  gtk_window_set_default_size(window_, frame->width, frame->height);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // The size is taken over in any case, the position only under these conditions. A window last
  // placed on a monitor that is now unplugged opens centred in its old size.
  if (frame->x && frame->y && reportsPositions(display) && onSomeMonitor(display, *frame)) {
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, *frame->x, *frame->y);
  }
}

// Gives nothing for a hidden window too, so a frame has to be read before hiding.
std::optional<BrisekWindow::Frame> BrisekWindow::currentFrame() const {
  // A maximized or full-screen size is not the window's own frame.
  if (!gtk_widget_get_visible(GTK_WIDGET(window_)) || fullScreen_ || maximized_) {
    return std::nullopt;
  }
  Frame frame;
  gtk_window_get_size(window_, &frame.width, &frame.height);
  if (reportsPositions(gtk_widget_get_display(GTK_WIDGET(window_)))) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    frame.x = x;
    frame.y = y;
  }
  return frame;
}

// Cancels a waiting save, since this one replaces it. Without a usable frame the stored text
// stays, so the last normal frame survives a maximized or full-screen session.
void BrisekWindow::saveFrame() {
  if (saveTimer_ != 0) {
    g_source_remove(saveTimer_);
    saveTimer_ = 0;
  }
  std::optional<Frame> frame = currentFrame();
  if (!frame) return;
  std::string text = frameText(*frame);
  // An unchanged frame is not written again.
  if (defaults_.string(frameKey) != text) defaults_.setString(frameKey, text);
}

void BrisekWindow::present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

// While `sheet_` is set, `onPagePress` treats no point as part of the drag region and the window's
// own buttons are off. `endSheet` undoes both.
void BrisekWindow::beginSheet(GtkWindow* sheet) {
  sheet_ = sheet;
  enableIntegratedControls(false);
}

void BrisekWindow::endSheet() {
  sheet_ = nullptr;
  enableIntegratedControls(true);
}

void BrisekWindow::enableIntegratedControls(bool enabled) { controls_.setEnabled(enabled); }

void BrisekWindow::placeControls() { controls_.place(headerHeight_); }

// Clips the drag area to the header strip across the content: with content of 1200 by 800, a
// header of 52 and a drag area of 1200 by 80 from the top, the region becomes 1200 by 52.
// Coordinates are those of `content_`, the same that `onPagePress` compares with.
void BrisekWindow::updateChrome(const ChromeRect& drag, double headerHeight) {
  int width = gtk_widget_get_allocated_width(content_);
  int height = gtk_widget_get_allocated_height(content_);
  ChromeRect header{0, 0, static_cast<double>(width), std::min<double>(height, headerHeight)};
  dragRegion_ = intersection(drag, header);
  headerHeight_ = headerHeight;
  placeControls();
}

// Goes by the last reported state, so the direction changes only once the window manager has
// answered.
void BrisekWindow::zoom() {
  if (maximized_) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

// ---- Presses ------------------------------------------------------------------------------------

BrisekWindow::DragAction BrisekWindow::doubleClickAction(const char* setting) {
  std::string_view value = setting != nullptr ? setting : "";
  if (value == "minimize") return DragAction::minimize;
  if (value == "none") return DragAction::none;
  if (value == "lower") return DragAction::lower;
  if (value == "menu") return DragAction::menu;
  // A missing setting and any value not named above end up here as well.
  return DragAction::maximize;
}

// Counts presses that follow one another closely in time and place, each measured against the one
// before. With a limit of 400 ms, presses on one spot at 1000, 1300 and 1600 count 1, 2, 3, and
// one at 2100 starts again at 1. The unsigned subtraction stays right when the event time wraps
// around.
int BrisekWindow::countPress(std::uint32_t time, double rootX, double rootY) {
  int doubleClickTime = 400, doubleClickDistance = 5;
  g_object_get(gtk_widget_get_settings(GTK_WIDGET(window_)), "gtk-double-click-time",
               &doubleClickTime, "gtk-double-click-distance", &doubleClickDistance, nullptr);
  bool follows = lastPress_.count > 0 && time - lastPress_.time <= std::uint32_t(doubleClickTime) &&
                 std::abs(rootX - lastPress_.x) <= doubleClickDistance &&
                 std::abs(rootY - lastPress_.y) <= doubleClickDistance;
  lastPress_ = LastPress{time, rootX, rootY, follows ? lastPress_.count + 1 : 1};
  return lastPress_.count;
}

gboolean BrisekWindow::onPagePress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
  const auto* any = reinterpret_cast<const GdkEvent*>(event);
  // GDK follows a second and third press with a double- and triple-press event of its own: they
  // belong to the press they follow.
  if (event->type != GDK_BUTTON_PRESS) return self->swallowing_;
  // A new press starts afresh, so a release that never arrived, as can happen when the window
  // manager takes over a move, does not affect it.
  self->swallowing_ = false;
  double x = 0, y = 0;
  if (!WindowControls::eventPoint(any, self->content_, &x, &y)) return FALSE;
  // Counted before the region is tested, so a press just outside the region also counts as the
  // first of a double click.
  int count = self->countPress(event->time, event->x_root, event->y_root);
  const ChromeRect& region = self->dragRegion_;
  // The right and bottom edges are exclusive, so a point at x 1200 lies outside a region 1200 wide
  // from 0. An empty region matches nothing.
  bool inRegion = self->sheet_ == nullptr && !self->fullScreen_ && region.width > 0 &&
                  region.height > 0 && x >= region.x && y >= region.y &&
                  x < region.x + region.width && y < region.y + region.height;
  if (!inRegion) return FALSE;
  // The press is the window's: the page sees neither it nor its release.
  self->swallowing_ = true;
  DragAction action = DragAction::move;
  // Only the second press runs the double-click action; a third one in the same series starts a
  // move again.
  if (count == 2) {
    char* setting = nullptr;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(self->window_)), "gtk-titlebar-double-click",
                 &setting, nullptr);
    action = doubleClickAction(setting);
    g_free(setting);
  }
  self->dragAction(action, any);
  return TRUE;
}

gboolean BrisekWindow::onPageRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  // Follows the press, not the pointer: a release is kept from the page exactly when its press
  // was, wherever it happens.
  if (event->button != GDK_BUTTON_PRIMARY || !self->swallowing_) return FALSE;
  self->swallowing_ = false;
  return TRUE;
}

void BrisekWindow::dragAction(DragAction action, const GdkEvent* event) {
  switch (action) {
    case DragAction::move: {
      double rootX = 0, rootY = 0;
      gdk_event_get_root_coords(event, &rootX, &rootY);
      // Hands the move to the window manager, starting from the root position and time of the
      // press.
      gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, static_cast<int>(rootX),
                                 static_cast<int>(rootY), gdk_event_get_time(event));
      break;
    }
    case DragAction::maximize:
      zoom();
      break;
    case DragAction::minimize:
      gtk_window_iconify(window_);
      break;
    case DragAction::lower:
      // The GDK window exists only once the widget is realized, hence the check.
      if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_lower(window);
      break;
    case DragAction::menu:
      if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_))) {
        gdk_window_show_window_menu(window, const_cast<GdkEvent*>(event));
      }
      break;
    case DragAction::none:
      break;
  }
  // Told after the action was carried out or requested, and for `none` as well.
  if (dragObserver_) dragObserver_(action);
}

// ---- Activation and full screen -----------------------------------------------------------------

void BrisekWindow::onActive(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  bool active = gtk_window_is_active(self->window_);
  // The property may be notified without a change of value; the delegate hears only real changes.
  if (active == self->active_) return;
  self->active_ = active;
  auto& told = active ? self->delegate_.becameKey : self->delegate_.resignedKey;
  if (told) told();
}

// Only asks for the change; `fullScreen_` follows in `onWindowState`. Asking for the present
// state, or to enter again while an entry is still waited for, does nothing. Leaving has no timer.
void BrisekWindow::setFullScreen(bool on) {
  if (on == fullScreen_ || (on && fullScreenTimer_ != 0)) return;
  if (!on) {
    gtk_window_unfullscreen(window_);
    return;
  }
  // A nonzero timer id marks the entry as asked for, which keeps `onWindowState` from announcing
  // it a second time. It is therefore set before the request is sent.
  fullScreenTimer_ = g_timeout_add(static_cast<unsigned>(fullScreenWait.count()),
                                   onFullScreenWaited, this);
  if (delegate_.willEnterFullScreen) delegate_.willEnterFullScreen();
  gtk_window_fullscreen(window_);
}

// Runs when no full-screen state arrived within `fullScreenWait`, which tells the delegate that
// the announced entry failed. The id is cleared first, so a new attempt can start from within that
// call.
gboolean BrisekWindow::onFullScreenWaited(gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  self->fullScreenTimer_ = 0;
  if (!self->fullScreen_ && self->delegate_.failedToEnterFullScreen) {
    self->delegate_.failedToEnterFullScreen();
  }
  return G_SOURCE_REMOVE;
}

gboolean BrisekWindow::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  // Closing only hides the window: the page and the work behind it stay as they are.
  self->saveFrame();
  gtk_widget_hide(GTK_WIDGET(self->window_));
  // TRUE stops GTK's default handling, which would destroy the window.
  return TRUE;
}

// Each move or resize restarts the wait: events at 0, 100 and 200 ms lead to one save at about 500
// ms. FALSE lets GTK handle the event too.
gboolean BrisekWindow::onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  if (self->saveTimer_ != 0) g_source_remove(self->saveTimer_);
  self->saveTimer_ = g_timeout_add(frameSaveDelayMilliseconds, onSaveTimeout, self);
  return FALSE;
}

gboolean BrisekWindow::onSaveTimeout(gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  // The source ends through the return value, so its id is forgotten before `saveFrame`, which
  // would otherwise remove it itself.
  self->saveTimer_ = 0;
  self->saveFrame();
  return G_SOURCE_REMOVE;
}

// Compares the old and the new state, so that the delegate hears of full screen only on a real
// change and not when, say, the window is maximized. On entering, it gets `willEnterFullScreen`
// once and then `didEnterFullScreen`, whoever started the change.
gboolean BrisekWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  bool wasFullScreen = self->fullScreen_;
  self->fullScreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (self->fullScreen_ && !wasFullScreen) {
    bool asked = self->fullScreenTimer_ != 0;
    if (asked) {
      // The entry succeeded in time, so the failure timer must not fire any more.
      g_source_remove(self->fullScreenTimer_);
      self->fullScreenTimer_ = 0;
    } else if (self->delegate_.willEnterFullScreen) {
      // The window manager made the window full screen by itself.
      self->delegate_.willEnterFullScreen();
    }
    if (self->delegate_.didEnterFullScreen) self->delegate_.didEnterFullScreen();
  } else if (!self->fullScreen_ && wasFullScreen && self->delegate_.didExitFullScreen) {
    self->delegate_.didExitFullScreen();
  }
  return FALSE;
}

}  // namespace brisek
