/*
 * Paints up to three round glass buttons from a state handed in on each call. A visible button is
 * built from the bottom up: shadow, dark disc, tinted gradient, rim, highlight and, when hovered,
 * a symbol, so the order of the calls decides what covers what. The tint comes from mixing the
 * button's own colours with a neutral one, by a share that depends on the enabled, active and
 * pressed flags.
 */
#include "BrisekApp/Shell/GlassPainter.h"

#include <algorithm>
#include <cmath>

namespace brisek {

namespace {

constexpr double pi = 3.14159265358979323846;

/// The shadow under each disc: colour, opacity, downward offset and blur radius.
constexpr Colour shadowColour{0.03, 0.03, 0.08, 0.7};
constexpr double shadowOffset = 1;
constexpr double shadowBlur = 2;

void circle(cairo_t* cairo, double x, double y, double radius) {
  // A leftover current point would otherwise be joined to the arc by a straight line.
  cairo_new_path(cairo);
  cairo_arc(cairo, x, y, radius, 0, 2 * pi);
}

void addStop(cairo_pattern_t* pattern, double offset, const Colour& colour, double alpha) {
  cairo_pattern_add_color_stop_rgba(pattern, offset, colour.red, colour.green, colour.blue, alpha);
}

/// A soft shadow: the disc's shape blurred, as a radial fade around its edge.
void paintShadow(cairo_t* cairo, double x, double y, double radius) {
  // For the normal radius of 7.25 the shadow is at full opacity out to 5.25 and gone at 9.25, so
  // half of it is left at the radius itself.
  double outer = radius + shadowBlur;
  double inner = std::max(0.0, radius - shadowBlur);
  cairo_pattern_t* fade = cairo_pattern_create_radial(x, y + shadowOffset, inner, x,
                                                      y + shadowOffset, outer);
  addStop(fade, 0, shadowColour, shadowColour.alpha);
  addStop(fade, 1, shadowColour, 0);
  circle(cairo, x, y + shadowOffset, outer);
  cairo_set_source(cairo, fade);
  cairo_fill(cairo);
  cairo_pattern_destroy(fade);
}

void paintButton(cairo_t* cairo, const GlassState& state, int index) {
  const GlassState::Button& button = state.buttons[index];
  double x = button.x;
  double y = button.y;
  bool pressedHere = state.pressed == index;
  double radius = (pressedHere ? GlassPainter::pressedDiameter : GlassPainter::diameter) / 2;

  cairo_save(cairo);
  paintShadow(cairo, x, y, radius);
  circle(cairo, x, y, radius);
  GlassPainter::disc.use(cairo);
  cairo_fill(cairo);
  cairo_restore(cairo);

  double f = GlassPainter::fraction(state, index);
  std::array<Colour, 3> glass;
  for (int i = 0; i < 3; ++i) glass[i] = GlassPainter::blend(GlassPainter::colours[index][i], f);

  // The glass: from the first colour at a point up and left of the centre out to the third at
  // the far rim.
  double cx = x + GlassPainter::gradientOffsetX * radius;
  double cy = y - GlassPainter::gradientOffsetY * radius;
  // The far rim lies one radius plus the gradient centre's shift away: for a radius of 7.25 the
  // shift is about 3.28, so the third colour falls at about 10.53.
  double reach = radius + std::hypot(cx - x, cy - y);
  cairo_pattern_t* gradient = cairo_pattern_create_radial(cx, cy, 0, cx, cy, reach);
  for (int i = 0; i < 3; ++i) addStop(gradient, i / 2.0, glass[i], 1);
  circle(cairo, x, y, radius);
  cairo_set_source(cairo, gradient);
  // The path is kept because the rim stroke below uses the same circle.
  cairo_fill_preserve(cairo);
  cairo_pattern_destroy(gradient);

  cairo_set_line_width(cairo, 0.8);
  cairo_set_source_rgba(cairo, glass[2].red, glass[2].green, glass[2].blue, 0.85);
  cairo_stroke(cairo);

  // The highlight: a flat oval above the centre, brighter towards its top.
  double alpha = state.key && button.enabled && !pressedHere ? 0.74 : 0.26;
  double left = x - 4.7, bottom = y - 2, width = 7.2, height = 3.2;
  // The scale applies only while the oval's path is built. cairo keeps the path outside the saved
  // state, so the oval survives the restore, and the highlight's gradient below is laid out in
  // unscaled coordinates.
  cairo_save(cairo);
  cairo_translate(cairo, left + width / 2, bottom - height / 2);
  cairo_scale(cairo, width / 2, height / 2);
  circle(cairo, 0, 0, 1);
  cairo_restore(cairo);
  cairo_pattern_t* shine = cairo_pattern_create_linear(0, bottom, 0, bottom - height);
  cairo_pattern_add_color_stop_rgba(shine, 0, 1, 1, 1, 0.04);
  cairo_pattern_add_color_stop_rgba(shine, 1, 1, 1, 1, alpha);
  cairo_set_source(cairo, shine);
  cairo_fill(cairo);
  cairo_pattern_destroy(shine);

  if (state.hovering && button.enabled && state.key) GlassPainter::paintSymbol(cairo, index, x, y);
}

}  // namespace

// The first matching state wins: a disabled button stays at 0.16 even in an inactive window or
// while pressed.
double GlassPainter::fraction(const GlassState& state, int index) {
  if (!state.buttons[index].enabled) return 0.16;
  if (!state.key) return 0.38;
  if (state.pressed == index) return 0.7;
  return 1.0;
}

Colour GlassPainter::blend(const Colour& colour, double f) {
  // At a share of 0.38, a red of 1.00 becomes 0.35 * 0.62 + 1.00 * 0.38 = 0.597.
  auto mix = [f](double from, double to) { return from * (1 - f) + to * f; };
  return Colour{mix(neutral.red, colour.red), mix(neutral.green, colour.green),
                mix(neutral.blue, colour.blue), 1};
}

void GlassPainter::draw(cairo_t* cairo, const GlassState& state) {
  // The colour table has three entries, so a fourth button must not reach it.
  int count = std::min<int>(static_cast<int>(state.buttons.size()), 3);
  for (int i = 0; i < count; ++i) {
    if (!state.buttons[i].hidden) paintButton(cairo, state, i);
  }
}

void GlassPainter::paintSymbol(cairo_t* cairo, int index, double x, double y) {
  cairo_save(cairo);
  // The save above does not cover the path, so a caller's leftover one is dropped here before it
  // could be stroked.
  cairo_new_path(cairo);
  cairo_set_line_width(cairo, 1.1);
  cairo_set_line_cap(cairo, CAIRO_LINE_CAP_ROUND);
  symbolInk.use(cairo);
  if (index == 0) {
    cairo_move_to(cairo, x - 2.2, y + 2.2);
    cairo_line_to(cairo, x + 2.2, y - 2.2);
    cairo_move_to(cairo, x - 2.2, y - 2.2);
    cairo_line_to(cairo, x + 2.2, y + 2.2);
  } else if (index == 1) {
    cairo_move_to(cairo, x - 2.7, y);
    cairo_line_to(cairo, x + 2.7, y);
  } else {
    // Two opposite corners: upper left and lower right.
    cairo_move_to(cairo, x - 2.7, y);
    cairo_line_to(cairo, x - 2.7, y - 2.7);
    cairo_line_to(cairo, x, y - 2.7);
    cairo_move_to(cairo, x + 2.7, y);
    cairo_line_to(cairo, x + 2.7, y + 2.7);
    cairo_line_to(cairo, x, y + 2.7);
  }
  cairo_stroke(cairo);
  cairo_restore(cairo);
}

}  // namespace brisek
