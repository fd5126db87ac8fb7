#include "BrisekApp/Shell/BrisekWindow.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace brisek {

namespace {

/// How long after the last move or resize the frame is written.
constexpr unsigned frameSaveDelayMilliseconds = 300;

/// sRGB red 0.1, green 0.1, blue 0.16: the colour behind the page while it is not drawn yet.
constexpr const char* windowStyle = "window.brisek-main { background-color: rgb(10%, 10%, 16%); }";

ChromeRect intersection(const ChromeRect& a, const ChromeRect& b) {
  double left = std::max(a.x, b.x);
  double top = std::max(a.y, b.y);
  double right = std::min(a.x + a.width, b.x + b.width);
  double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return ChromeRect{};
  return ChromeRect{left, top, right - left, bottom - top};
}

bool onSomeMonitor(GdkDisplay* display, const BrisekWindow::Frame& frame) {
  GdkRectangle wanted{*frame.x, *frame.y, frame.width, frame.height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&wanted, &area, nullptr)) return true;
  }
  return false;
}

bool reportsPositions(GdkDisplay* display) { return display && GDK_IS_X11_DISPLAY(display); }

}  // namespace

std::string BrisekWindow::frameText(const Frame& frame) {
  std::string text;
  if (frame.x && frame.y) text = std::to_string(*frame.x) + " " + std::to_string(*frame.y) + " ";
  return text + std::to_string(frame.width) + " " + std::to_string(frame.height);
}

std::optional<BrisekWindow::Frame> BrisekWindow::parseFrame(std::string_view text) {
  std::vector<int> numbers;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    int value = 0;
    auto [next, failed] = std::from_chars(at, end, value);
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
  frame.width = numbers[numbers.size() - 2];
  frame.height = numbers[numbers.size() - 1];
  if (frame.width < minimumWidth || frame.height < minimumHeight) return std::nullopt;
  return frame;
}

BrisekWindow::BrisekWindow(GtkApplication* application, GtkWidget* content, UserDefaults& defaults)
    : defaults_(defaults),
      window_(GTK_WINDOW(gtk_application_window_new(application))),
      content_(content) {
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, title);
  gtk_window_set_default_size(window_, contentWidth, contentHeight);
  // The content cannot shrink below the minimum, so neither can the window.
  gtk_widget_set_size_request(content_, minimumWidth, minimumHeight);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_widget_show(content_);

  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, windowStyle, -1, nullptr);
  GtkStyleContext* context = gtk_widget_get_style_context(GTK_WIDGET(window_));
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_style_context_add_class(context, "brisek-main");
  g_object_unref(style);

  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onWindowState), this);
  restoreFrame();
}

BrisekWindow::~BrisekWindow() {
  if (saveTimer_ != 0) g_source_remove(saveTimer_);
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
  if (frame->x && frame->y && reportsPositions(display) && onSomeMonitor(display, *frame)) {
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, *frame->x, *frame->y);
  }
}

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

void BrisekWindow::saveFrame() {
  if (saveTimer_ != 0) {
    g_source_remove(saveTimer_);
    saveTimer_ = 0;
  }
  std::optional<Frame> frame = currentFrame();
  if (!frame) return;
  std::string text = frameText(*frame);
  if (defaults_.string(frameKey) != text) defaults_.setString(frameKey, text);
}

void BrisekWindow::present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void BrisekWindow::beginSheet(GtkWindow* sheet) { sheet_ = sheet; }

void BrisekWindow::endSheet() { sheet_ = nullptr; }

void BrisekWindow::updateChrome(const ChromeRect& drag, double headerHeight) {
  int width = gtk_widget_get_allocated_width(content_);
  int height = gtk_widget_get_allocated_height(content_);
  ChromeRect header{0, 0, static_cast<double>(width), std::min<double>(height, headerHeight)};
  dragRegion_ = intersection(drag, header);
  headerHeight_ = headerHeight;
}

gboolean BrisekWindow::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  // Closing only hides the window: the page and the work behind it stay as they are.
  self->saveFrame();
  gtk_widget_hide(GTK_WIDGET(self->window_));
  return TRUE;
}

gboolean BrisekWindow::onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  if (self->saveTimer_ != 0) g_source_remove(self->saveTimer_);
  self->saveTimer_ = g_timeout_add(frameSaveDelayMilliseconds, onSaveTimeout, self);
  return FALSE;
}

gboolean BrisekWindow::onSaveTimeout(gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  self->saveTimer_ = 0;
  self->saveFrame();
  return G_SOURCE_REMOVE;
}

gboolean BrisekWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<BrisekWindow*>(data);
  self->fullScreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

}  // namespace brisek
