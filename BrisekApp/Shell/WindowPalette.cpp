/*
 * Decides whether a widget draws light or dark, and so which value of an adaptive colour it gets.
 * The search climbs from the widget through its parents to the nearest mark left by setAppearance,
 * and ends at GTK's dark-variant preference.
 */
#include "BrisekApp/Shell/WindowPalette.h"

namespace brisek {

namespace {

/// The object-data key under which a widget keeps an appearance of its own (1 light, 2 dark).
constexpr const char* ownAppearanceKey = "brisek-appearance";

}  // namespace

Colour AdaptiveColour::resolve(GtkWidget* widget) const {
  return resolve(WindowPalette::appearance(widget));
}

AppTheme WindowPalette::applicationAppearance() {
  GtkSettings* settings = gtk_settings_get_default();
  // Light is the answer when there are no default settings to ask.
  gboolean dark = FALSE;
  if (settings != nullptr) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  }
  return dark ? AppTheme::dark : AppTheme::light;
}

void WindowPalette::setAppearance(GtkWidget* widget, std::optional<AppTheme> appearance) {
  // Storing 0 stores a null pointer, the same as no mark at all, so light has to be 1.
  std::intptr_t value = !appearance ? 0 : (*appearance == AppTheme::dark ? 2 : 1);
  g_object_set_data(G_OBJECT(widget), ownAppearanceKey, reinterpret_cast<gpointer>(value));
  gtk_widget_queue_draw(widget);
}

AppTheme WindowPalette::appearance(GtkWidget* widget) {
  for (GtkWidget* at = widget; at != nullptr; at = gtk_widget_get_parent(at)) {
    auto value = reinterpret_cast<std::intptr_t>(g_object_get_data(G_OBJECT(at), ownAppearanceKey));
    if (value != 0) return value == 2 ? AppTheme::dark : AppTheme::light;
  }
  return applicationAppearance();
}

}  // namespace brisek
