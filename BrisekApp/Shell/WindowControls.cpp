/*
 * Builds a strip of three GTK buttons, lays it over a window's content and paints glass circles on
 * top of them. The constructor makes the widgets, install ties them to a window and starts
 * following the pointer, and place supplies the header height from which layout works out the
 * positions. Clicks go to onClicked, which acts on the window, while presses and pointer movement
 * change pressed_ and hovering_ and queue a redraw. The draw handler then asks glassState for
 * those fields together with the live state of the widgets.
 */
#include "BrisekApp/Shell/WindowControls.h"

namespace brisek {

namespace {

/// The GTK buttons only take clicks: the theme draws no frame, background or focus ring, and
/// sets no smallest size, so that each is exactly its size request.
constexpr const char* buttonStyle =
    "button.brisek-window-button { min-width: 0; min-height: 0; padding: 0; margin: 0;"
    " border: none; background: none; box-shadow: none; outline: none; }";

// The buttons carry no label and no tooltip, so this text is what assistive technology has to name
// them by. The last return covers a value outside the enumeration.
const char* buttonName(WindowControls::Kind kind) {
  switch (kind) {
    case WindowControls::Kind::close:
      return "Закрыть";
    case WindowControls::Kind::minimise:
      return "Свернуть";
    case WindowControls::Kind::zoom:
      return "Масштабировать";
  }
  return "";
}

}  // namespace

WindowControls::WindowControls() : strip_(gtk_fixed_new()) {
  // A new widget comes with a floating reference. Sinking it makes this object an owner, so the
  // strip still exists for the destructor even if the content has let go of it.
  g_object_ref_sink(strip_);
  gtk_widget_set_halign(strip_, GTK_ALIGN_START);
  gtk_widget_set_valign(strip_, GTK_ALIGN_START);
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, buttonStyle, -1, nullptr);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Held, like the strip, until the controls go: their handlers are taken off first.
    GtkWidget* button = GTK_WIDGET(g_object_ref_sink(gtk_button_new()));
    gtk_widget_set_size_request(button, buttonSize, buttonSize);
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_tooltip_text(button, nullptr);
    GtkStyleContext* context = gtk_widget_get_style_context(button);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(context, "brisek-window-button");
    AtkObject* accessible = gtk_widget_get_accessible(button);
    if (accessible != nullptr) atk_object_set_name(accessible, buttonName(kinds[i]));
    // The position in kinds, read back by onClicked. Index 0 is stored as a null pointer and reads
    // back as 0, so the first button needs no special case.
    g_object_set_data(G_OBJECT(button), "brisek-button-index", GINT_TO_POINTER(i));
    g_signal_connect(button, "clicked", G_CALLBACK(onClicked), this);
    // All three start in the corner; layout moves them to their places.
    gtk_fixed_put(GTK_FIXED(strip_), button, 0, 0);
    buttons_[i] = button;
  }
  // The style contexts hold references of their own, so the style stays in force.
  g_object_unref(style);
  // After the buttons: the glass lies over them.
  g_signal_connect_after(strip_, "draw", G_CALLBACK(onDraw), this);
}

// The handlers carry this object as their data and the content may keep the widgets alive for
// longer, so they are disconnected before the references are dropped. tracking_ is null if install
// was not called.
WindowControls::~WindowControls() {
  if (tracking_ != nullptr) g_object_unref(tracking_);
  for (GtkWidget* button : buttons_) {
    g_signal_handlers_disconnect_by_data(button, this);
    g_object_unref(button);
  }
  g_signal_handlers_disconnect_by_data(strip_, this);
  g_object_unref(strip_);
}

// To be called once: there is room for one controller in tracking_, and the strip can have one
// parent.
void WindowControls::install(GtkWindow* window, GtkOverlay* content) {
  window_ = window;
  content_ = content;
  gtk_overlay_add_overlay(content, strip_);
  // The strip itself takes no input; its buttons, with input windows of their own, do.
  gtk_overlay_set_overlay_pass_through(content, strip_, TRUE);
  // The pointer is followed over the whole content, ahead of the widgets in it, so that the
  // page below the strip keeps every movement.
  tracking_ = gtk_event_controller_motion_new(GTK_WIDGET(content));
  gtk_event_controller_set_propagation_phase(tracking_, GTK_PHASE_CAPTURE);
  g_signal_connect(tracking_, "motion", G_CALLBACK(onMotion), this);
  g_signal_connect(tracking_, "leave", G_CALLBACK(onLeave), this);
  // GTK 3 widgets start hidden, so this also shows the strip and its buttons for the first time.
  setIntegrated(true);
  layout();
}

void WindowControls::place(double headerHeight) {
  headerHeight_ = headerHeight;
  // Adding a half before the cast rounds to the nearest pixel: 37.6 gives 38, 37.4 gives 37.
  gtk_widget_set_size_request(strip_, width, static_cast<int>(headerHeight + 0.5));
  layout();
}

// Centres lie at x 20, 40 and 60, so the 16-pixel buttons start at 12, 32 and 52 with gaps of 4
// between them. With a header 40 high the middle is 20 and their top is 12. Until place is called
// the height is 0 and the top comes out as -8.
void WindowControls::layout() {
  int middle = static_cast<int>(headerHeight_ / 2 + 0.5);
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    double centre = firstCentre + spacing * static_cast<double>(i);
    gtk_fixed_move(GTK_FIXED(strip_), buttons_[i], static_cast<int>(centre) - buttonSize / 2,
                   middle - buttonSize / 2);
  }
  redraw();
}

void WindowControls::setIntegrated(bool on) {
  integrated_ = on;
  for (GtkWidget* button : buttons_) {
    gtk_widget_set_visible(button, on);
    gtk_widget_set_opacity(button, buttonOpacity);
  }
  gtk_widget_set_visible(strip_, on);
  // The strip can be hidden under a resting pointer. Clearing the hover here does not wait for the
  // next movement.
  if (!on) setHovering(false);
  redraw();
}

void WindowControls::setEnabled(bool enabled) {
  // Insensitive buttons get no clicks from GTK, and both buttonIndex and glassState read this flag
  // back from the widgets.
  for (GtkWidget* button : buttons_) gtk_widget_set_sensitive(button, enabled);
  redraw();
}

std::optional<int> WindowControls::buttonIndex(double x, double y) const {
  if (!gtk_widget_get_visible(strip_) || content_ == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    GtkWidget* button = buttons_[i];
    if (!gtk_widget_get_visible(button) || !gtk_widget_is_sensitive(button)) continue;
    int bx = 0, by = 0;
    // Fails while either widget is unrealized or when they share no ancestor; such a button cannot
    // be hit.
    if (!gtk_widget_translate_coordinates(button, GTK_WIDGET(content_), 0, 0, &bx, &by)) continue;
    GtkAllocation frame;
    gtk_widget_get_allocation(button, &frame);
    // The right and bottom edges are left out: a button at 12 that is 16 wide takes 12 up to, but
    // not including, 28.
    if (x >= bx && x < bx + frame.width && y >= by && y < by + frame.height) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

void WindowControls::setPressed(std::optional<int> index) {
  pressed_ = index;
  redraw();
}

void WindowControls::setHovering(bool hovering) {
  // Movement within the strip repeats the same answer many times; without this test each one would
  // queue a redraw.
  if (hovering == hovering_) return;
  hovering_ = hovering;
  redraw();
}

void WindowControls::redraw() { gtk_widget_queue_draw(strip_); }

GlassState WindowControls::glassState() const {
  GlassState state;
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    GtkWidget* button = buttons_[i];
    GtkAllocation frame;
    gtk_widget_get_allocation(button, &frame);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(button, strip_, 0, 0, &x, &y);
    // Before the first layout the buttons have no place yet: their planned centres.
    double centreX = firstCentre + spacing * static_cast<double>(i);
    double centreY = headerHeight_ / 2;
    // The planned and the real centre can differ by rounding: with a header 39 high the plan says
    // 19.5, while layout puts the button's top at 12 and so its centre at 20.
    if (gtk_widget_get_realized(button)) {
      centreX = x + frame.width / 2.0;
      centreY = y + frame.height / 2.0;
    }
    state.buttons.push_back(GlassState::Button{centreX, centreY, !gtk_widget_get_visible(button),
                                               gtk_widget_is_sensitive(button) != FALSE});
  }
  state.pressed = pressed_;
  state.hovering = hovering_;
  // Before install there is no window, and the controls count as inactive.
  state.key = window_ != nullptr && gtk_window_is_active(window_);
  return state;
}

gboolean WindowControls::onDraw(GtkWidget*, cairo_t* cairo, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  // GTK passes cairo with its origin at the strip's corner, which is also what glassState measures
  // from.
  GlassPainter::draw(cairo, self->glassState());
  return FALSE;
}

// To be called once, as a second call would connect the handlers again. The destructor takes them
// off with the others, by their data.
void WindowControls::trackPresses() {
  for (GtkWidget* button : buttons_) {
    g_signal_connect(button, "button-press-event", G_CALLBACK(onButtonPress), this);
    g_signal_connect(button, "button-release-event", G_CALLBACK(onButtonRelease), this);
    g_signal_connect(button, "grab-broken-event", G_CALLBACK(onButtonRelease), this);
  }
}

gboolean WindowControls::onButtonPress(GtkWidget* button, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  // A disabled button receives no press, so it is never marked.
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    for (std::size_t i = 0; i < self->buttons_.size(); ++i) {
      if (self->buttons_[i] == button) self->setPressed(static_cast<int>(i));
    }
  }
  // FALSE lets the button's own handling run on, without which no click would follow.
  return FALSE;
}

// Serves both the release and the broken grab, whose events differ in type, hence the general
// GdkEvent.
gboolean WindowControls::onButtonRelease(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  if (self->pressed_) self->setPressed(std::nullopt);
  return FALSE;
}

void WindowControls::onClicked(GtkButton* button, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  if (self->window_ == nullptr) return;
  auto index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "brisek-button-index"));
  switch (kinds[index]) {
    case Kind::close:
      // Asks for closing as the user would, so a delete-event handler can still refuse.
      gtk_window_close(self->window_);
      break;
    case Kind::minimise:
      gtk_window_iconify(self->window_);
      break;
    case Kind::zoom:
      if (gtk_window_is_maximized(self->window_)) {
        gtk_window_unmaximize(self->window_);
      } else {
        gtk_window_maximize(self->window_);
      }
      break;
  }
}

// Subtracts the widget's corner on the screen from the event's root coordinates. With the window
// at (100, 50), a windowless widget at (10, 0) in it and an event at (130, 60), the result is (20,
// 10). On false, x and y are left untouched.
bool WindowControls::eventPoint(const GdkEvent* event, GtkWidget* widget, double* x, double* y) {
  double rootX = 0, rootY = 0;
  GdkWindow* window = gtk_widget_get_window(widget);
  if (event == nullptr || window == nullptr || !gdk_event_get_root_coords(event, &rootX, &rootY)) {
    return false;
  }
  // A widget with a window of its own counts from that window's corner; one without, from its
  // place in its parent's window.
  int originX = 0, originY = 0;
  gdk_window_get_origin(window, &originX, &originY);
  if (!gtk_widget_get_has_window(widget)) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    originX += allocation.x;
    originY += allocation.y;
  }
  *x = rootX - originX;
  *y = rootY - originY;
  return true;
}

void WindowControls::onMotion(GtkEventControllerMotion*, double, double, gpointer data) {
  auto* self = static_cast<WindowControls*>(data);
  double x = 0, y = 0;
  // This is a copy that belongs to the caller, so it is freed below, before the early return.
  GdkEvent* event = gtk_get_current_event();
  bool known = eventPoint(event, GTK_WIDGET(self->content_), &x, &y);
  if (event != nullptr) gdk_event_free(event);
  // Without a point the hover stays as it was.
  if (!known) return;
  bool inside = gtk_widget_get_visible(self->strip_) && x >= 0 && y >= 0 && x < width &&
                y < self->headerHeight_;
  self->setHovering(inside);
}

void WindowControls::onLeave(GtkEventControllerMotion*, gpointer data) {
  static_cast<WindowControls*>(data)->setHovering(false);
}

}  // namespace brisek
