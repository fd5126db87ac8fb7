/*
 * Builds the About window once, then shows, hides and recolours it. The constructor lays out the
 * widgets and records each label with its font in texts_; paintTexts() turns those records into
 * Pango attributes, first at construction and again whenever the dark-theme preference changes.
 * The background is not stored: onDraw resolves the paper colour at each drawing. A click on the
 * link hands the full site address to the callback given by the owner, so nothing here opens a
 * browser itself.
 */
#include "BrisekApp/Shell/AboutWindow.h"

#include <cmath>
#include <string_view>

#include "BrisekApp/Shell/WindowPalette.h"

namespace brisek {

namespace {

constexpr const char* unknownPart = "—";

// Scales a colour part from the range 0 to 1 to Pango's 16 bits, rounding to nearest: 1 gives
// 65535 and 0.5 gives 32768. Values outside that range do not fit the result.
guint16 channel(double value) { return static_cast<guint16>(std::lround(value * 65535)); }

}  // namespace

AboutInfo AboutInfo::standard() {
  AboutInfo info;
  std::string_view version = BRISEK_VERSION;
  std::string_view build = BRISEK_BUILD_NUMBER;
  // An empty build setting leaves its field unset, so versionText() shows the dash: version
  // "0.1.0" without a build number reads "Версия 0.1.0 (—)".
  if (!version.empty()) info.version = std::string(version);
  if (!build.empty()) info.build = std::string(build);
  info.website = BRISEK_WEBSITE;
  return info;
}

std::string AboutWindow::versionText(const AboutInfo& info) {
  return "Версия " + info.version.value_or(unknownPart) + " (" + info.build.value_or(unknownPart) +
         ")";
}

AboutWindow::AboutWindow(const AboutInfo& info, std::function<void(const std::string&)> openLink)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      content_(gtk_box_new(GTK_ORIENTATION_VERTICAL, 12)),
      site_(info.website),
      openLink_(std::move(openLink)) {
  // Takes a reference of our own beside the one GTK holds for a toplevel, so window_ stays valid
  // until the destructor releases it.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, title);
  // Titled and closable only: a dialog's frame has no minimise or maximise button.
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  gtk_widget_set_size_request(content_, width, height);
  // Leaves the background to onDraw.
  gtk_widget_set_app_paintable(content_, TRUE);
  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(stack, TRUE);
  for (auto* set : {gtk_widget_set_margin_top, gtk_widget_set_margin_bottom,
                    gtk_widget_set_margin_start, gtk_widget_set_margin_end}) {
    set(stack, 24);
  }
  gtk_box_pack_start(GTK_BOX(content_), stack, TRUE, TRUE, 0);

  // The application's icon: the one the windows carry, else the program's own by its id.
  const char* iconName = gtk_window_get_default_icon_name();
  GtkWidget* icon = gtk_image_new_from_icon_name(
      iconName != nullptr ? iconName : "app.brisek.Brisek", GTK_ICON_SIZE_DIALOG);
  // The pixel size overrides the symbolic dialog size passed above, so the icon is drawn at 78
  // whatever the theme says.
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 78);
  gtk_widget_set_size_request(icon, 78, 78);
  // The name follows as text, so assistive technology is told that the icon adds nothing to it.
  if (AtkObject* accessible = gtk_widget_get_accessible(icon)) {
    atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
  }
  gtk_box_pack_start(GTK_BOX(stack), icon, FALSE, FALSE, 0);

  GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  addText(names, "Бризек", Text{nullptr, 29, PANGO_WEIGHT_SEMIBOLD, false, false});
  version_ = addText(names, versionText(info), Text{nullptr, 13, PANGO_WEIGHT_NORMAL, true, false});
  gtk_label_set_selectable(GTK_LABEL(version_), TRUE);
  // Must follow the call that makes the label selectable, which also makes it focusable. Otherwise
  // the window could open with the focus on the version and its text selected.
  gtk_widget_set_can_focus(version_, FALSE);
  gtk_widget_set_name(version_, "about-version");
  addText(names, tagline, Text{nullptr, 13, PANGO_WEIGHT_NORMAL, false, false});
  gtk_box_pack_start(GTK_BOX(stack), names, FALSE, FALSE, 0);

  GtkWidget* divider = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_widget_set_margin_top(divider, 2);
  gtk_widget_set_margin_bottom(divider, 2);
  gtk_box_pack_start(GTK_BOX(stack), divider, FALSE, FALSE, 0);

  GtkWidget* contacts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  addText(contacts, "Сайт и контакты", Text{nullptr, 13, PANGO_WEIGHT_NORMAL, false, false});
  // The link shows the site's address without its scheme, and opens the site itself.
  std::string address = site_;
  // For an "https" site the separator is found at 5, so the first 8 characters go. An address
  // without a separator is shown unchanged.
  if (auto scheme = address.find("://"); scheme != std::string::npos) {
    address.erase(0, scheme + 3);
  }
  // A label has no window of its own to receive button presses, so an event box catches them; its
  // window is invisible to let the paper show through.
  GtkWidget* link = gtk_event_box_new();
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(link), FALSE);
  website_ = gtk_label_new(nullptr);
  // This label bypasses addText(), so it is recorded here by hand; without the record paintTexts()
  // would give it neither font nor link colour.
  texts_.push_back(Text{website_, 13, PANGO_WEIGHT_MEDIUM, false, true});
  gtk_label_set_text(GTK_LABEL(website_), address.c_str());
  gtk_widget_set_tooltip_text(website_, site_.c_str());
  gtk_widget_set_name(website_, "about-website");
  gtk_container_add(GTK_CONTAINER(link), website_);
  // Centring keeps the box as narrow as its text, so clicks beside the link do not open the site.
  gtk_widget_set_halign(link, GTK_ALIGN_CENTER);
  g_signal_connect(link, "button-press-event", G_CALLBACK(onLinkPress), this);
  gtk_box_pack_start(GTK_BOX(contacts), link, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(stack), contacts, FALSE, FALSE, 0);

  gtk_container_add(GTK_CONTAINER(window_), content_);
  // Only the content is shown here; the window itself stays hidden until present().
  gtk_widget_show_all(content_);
  paintTexts();
  g_signal_connect(content_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                   G_CALLBACK(onThemeChanged), this);
}

AboutWindow::~AboutWindow() {
  // The settings object is shared and outlives this window, so a handler left on it would call
  // paintTexts() on a destroyed object.
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  g_signal_handlers_disconnect_by_data(window_, this);
  // Destroying makes GTK drop its reference and the child widgets; the unref then releases the one
  // taken in the constructor.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

// The label in the given style is ignored and replaced by the new one. texts_ only borrows the
// widget, which belongs to its box.
GtkWidget* AboutWindow::addText(GtkWidget* box, const std::string& text, Text style) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 40);
  style.label = label;
  texts_.push_back(style);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  return label;
}

void AboutWindow::paintTexts() {
  AppTheme appearance = WindowPalette::appearance(content_);
  for (const Text& text : texts_) {
    Colour colour = (text.link ? WindowPalette::indigo : WindowPalette::ink).resolve(appearance);
    PangoAttrList* attributes = pango_attr_list_new();
    // Absolute sizes are in device units, not points, so text does not scale with the font
    // resolution: 13 becomes 13 * 1024 = 13312. Attributes inserted without a range cover the
    // whole text.
    pango_attr_list_insert(attributes,
                           pango_attr_size_new_absolute(static_cast<int>(text.size * PANGO_SCALE)));
    pango_attr_list_insert(attributes, pango_attr_weight_new(text.weight));
    if (text.tabularDigits)
      pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum"));
    pango_attr_list_insert(attributes,
                           pango_attr_foreground_new(channel(colour.red), channel(colour.green),
                                                     channel(colour.blue)));
    gtk_label_set_attributes(GTK_LABEL(text.label), attributes);
    // The label holds its own reference to the list, so ours is dropped on each pass.
    pango_attr_list_unref(attributes);
  }
  // The paper colour depends on the theme too, so the background has to be drawn again along with
  // the texts.
  gtk_widget_queue_draw(content_);
}

void AboutWindow::present() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

gboolean AboutWindow::onDraw(GtkWidget* widget, cairo_t* cairo, gpointer) {
  WindowPalette::paper.resolve(widget).use(cairo);
  cairo_paint(cairo);
  // FALSE lets GTK go on to draw the child widgets over the paper.
  return FALSE;
}

gboolean AboutWindow::onDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides the window: the next request shows the same one.
  gtk_widget_hide(widget);
  // TRUE stops GTK's default handling, which would destroy the window that present() has to show
  // again.
  return TRUE;
}

gboolean AboutWindow::onLinkPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<AboutWindow*>(data);
  // GDK adds separate double and triple press events to the ordinary ones; the type check keeps
  // those extras from opening the site once more.
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  if (self->openLink_) self->openLink_(self->site_);
  return TRUE;
}

void AboutWindow::onThemeChanged(GObject*, GParamSpec*, gpointer data) {
  static_cast<AboutWindow*>(data)->paintTexts();
}

}  // namespace brisek
