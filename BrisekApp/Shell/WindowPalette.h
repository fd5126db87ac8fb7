#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <optional>

#include "BrisekApp/Services/AppTheme.h"

namespace brisek {

/// An sRGB colour with its alpha, each component from 0 to 1.
struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  /// The opaque colour written 0xRRGGBB.
  static constexpr Colour hex(std::uint32_t rgb) {
    return Colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0,
                  1};
  }
  /// Makes it the source of `cairo`.
  void use(cairo_t* cairo) const { cairo_set_source_rgba(cairo, red, green, blue, alpha); }
  friend bool operator==(const Colour&, const Colour&) = default;
};

/// A colour that follows the appearance it is drawn in: the dark value in a dark appearance, the
/// light one otherwise.
struct AdaptiveColour {
  Colour light;
  Colour dark;

  Colour resolve(AppTheme appearance) const {
    return appearance == AppTheme::dark ? dark : light;
  }
  /// The value for the appearance that `widget` is drawn in (`WindowPalette::appearance`).
  Colour resolve(GtkWidget* widget) const;
};

/// The few colours the native windows paint themselves with, beside the page. `ink`, `paper` and
/// `indigo` follow the appearance they are drawn in; the others are fixed.
///
/// The application's appearance is GTK's dark-variant preference, which the theme sets
/// (`GtkShell::applyTheme`); a widget may carry an appearance of its own, which its descendants
/// share. Changing the preference restyles and redraws every window, so a widget that resolves
/// its colours while it draws follows a theme change at once.
///
/// Main thread only.
namespace WindowPalette {

/// A colour built from a light and a dark value.
constexpr AdaptiveColour adaptive(Colour light, Colour dark) { return AdaptiveColour{light, dark}; }

/// Text of the About view and of the description panel.
inline constexpr AdaptiveColour ink = adaptive(Colour::hex(0x212236), Colour::hex(0xEBEDF8));
/// Background of the About view and of the description panel.
inline constexpr AdaptiveColour paper = adaptive(Colour::hex(0xE8EAF1), Colour::hex(0x222538));
/// The site link in the About view.
inline constexpr AdaptiveColour indigo = adaptive(Colour::hex(0x4C469D), Colour::hex(0xBEB0FF));
/// The first border of the description panel's inner card.
inline constexpr Colour line = Colour::hex(0xC9CCDA);
/// Title and caption in the description panel's header.
inline constexpr Colour headerText = Colour::hex(0xF5F5FB);
inline constexpr Colour headerMuted = Colour::hex(0xC4C5D7);

/// The application's appearance: dark while GTK prefers the dark variant.
AppTheme applicationAppearance();
/// Gives `widget` an appearance of its own, or takes it away (nothing): it and its descendants
/// then draw in that appearance whatever the application's is. Redraws the widget.
void setAppearance(GtkWidget* widget, std::optional<AppTheme> appearance);
/// The appearance `widget` is drawn in: its own, else the nearest ancestor's, else the
/// application's.
AppTheme appearance(GtkWidget* widget);

}  // namespace WindowPalette

}  // namespace brisek
