#pragma once

#include <cairo.h>

#include <array>
#include <optional>
#include <vector>

#include "BrisekApp/Shell/WindowPalette.h"

namespace brisek {

/// What the glass painter draws: the title-bar buttons as glass circles.
struct GlassState {
  struct Button {
    /// The button's centre, in the drawing's coordinates (y downwards).
    double x = 0;
    double y = 0;
    bool hidden = false;
    bool enabled = true;
  };
  /// Close, minimise and zoom, in this order; further buttons are not drawn.
  std::vector<Button> buttons;
  /// The button being pressed.
  std::optional<int> pressed;
  /// The pointer is over the controls.
  bool hovering = false;
  /// The window is the active one.
  bool key = true;
};

/// Paints the window's own title-bar buttons with cairo: a shadowed dark disc, a radial glass
/// gradient of the button's colours (dimmed when the window is not active, the button disabled
/// or pressed), a rim, a highlight, and on hover the button's symbol. It keeps no state: the
/// controls hand it theirs on every draw. The colours do not follow the theme.
///
/// Any thread, one cairo context at a time.
namespace GlassPainter {

/// The three glass colours of each button: centre, middle and rim.
inline constexpr std::array<std::array<Colour, 3>, 3> colours{{
    {Colour{1.00, 0.62, 0.55}, Colour{0.94, 0.16, 0.19}, Colour{0.57, 0.02, 0.09}},  // close
    {Colour{1.00, 0.88, 0.46}, Colour{1.00, 0.61, 0.10}, Colour{0.66, 0.30, 0.01}},  // minimise
    {Colour{0.75, 1.00, 0.55}, Colour{0.26, 0.75, 0.26}, Colour{0.09, 0.44, 0.16}},  // zoom
}};
/// The colour the glass colours fade into, the disc under the glass, and the symbols' ink.
inline constexpr Colour neutral{0.35, 0.34, 0.41};
inline constexpr Colour disc{0.22, 0.21, 0.27};
inline constexpr Colour symbolInk{0.12, 0.06, 0.12};
/// The circle's diameter, normally and while pressed.
inline constexpr double diameter = 14.5;
inline constexpr double pressedDiameter = 13.5;
/// Where the glass gradient starts, relative to the circle's centre in radii (left, up).
inline constexpr double gradientOffsetX = -0.23;
inline constexpr double gradientOffsetY = 0.39;

/// How much of its own colours a button shows.
double fraction(const GlassState& state, int index);
/// `colour` blended into the neutral colour: `fraction` 1 gives the colour itself, 0 neutral.
Colour blend(const Colour& colour, double fraction);

/// Draws every button of `state` that is not hidden.
void draw(cairo_t* cairo, const GlassState& state);
/// Strokes the symbol of button `index` centred at (x, y).
void paintSymbol(cairo_t* cairo, int index, double x, double y);

}  // namespace GlassPainter

}  // namespace brisek
