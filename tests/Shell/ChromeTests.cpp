// The window's chrome: the glass painter and the palette, the own title-bar buttons, the drag
// region with its double click, full screen, sheets, the menu and the theme, on the real window
// under a window manager.

#include <X11/keysym.h>

#include <cmath>

#include "BrisekApp/Shell/BrisekWindow.h"
#include "BrisekApp/Shell/GlassPainter.h"
#include "BrisekApp/Shell/WindowPalette.h"
#include "Shell/ShellFixture.h"

namespace brisek::test {
namespace {

using namespace std::chrono_literals;

// ---- The painter and the palette ----------------------------------------------------------------

struct Pixel {
  // Channels run from 0 to 1, the same scale as Colour, so the two can be compared field by field.
  double red, green, blue;
};

// Reads one pixel straight from the image's memory. The flush comes first because cairo may still
// hold drawing it has not written out. Rows are found by stride, which is in bytes and may exceed
// four times the width. The pixel is read as one 32-bit word in the machine's own byte order,
// which is how cairo stores ARGB32, so the shifts below need no byte swapping.
Pixel pixelAt(cairo_surface_t* surface, int x, int y) {
  cairo_surface_flush(surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  std::uint32_t argb = reinterpret_cast<const std::uint32_t*>(row)[x];
  // Opaque pixels: no premultiplication to undo.
  return Pixel{((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0};
}

// Compares channel by channel and names the place in the message. The tolerance is three steps of
// an 8-bit channel, which leaves room for cairo's rounding and its own gradient interpolation.
void expectPixel(const Pixel& got, const Colour& want, const std::string& where) {
  constexpr double tolerance = 3 / 255.0;
  EXPECT_NEAR(got.red, want.red, tolerance) << where;
  EXPECT_NEAR(got.green, want.green, tolerance) << where;
  EXPECT_NEAR(got.blue, want.blue, tolerance) << where;
}

/// The glass colour at a point, as the colour table and the gradient's geometry give it.
Colour glassAt(int button, double f, double radius, double centreX, double centreY, double x,
               double y) {
  // The gradient starts up and to the left of the centre, and its reach is the distance from there
  // to the farthest point of the rim. For a radius of 7.25 the start lies about 3.28 from the
  // centre, so the reach is about 10.53 and the centre itself falls at t of about 0.31.
  double startX = centreX - 0.23 * radius;
  double startY = centreY - 0.39 * radius;
  double reach = radius + std::hypot(startX - centreX, startY - centreY);
  double t = std::hypot(x - startX, y - startY) / reach;
  const auto& table = GlassPainter::colours[button];
  // Three stops at 0, 0.5 and 1 make two halves, and u is the position inside the half that holds
  // t. For example, t = 0.75 takes the second half with u = 0.5, midway between the second and
  // third colours.
  Colour from = t < 0.5 ? table[0] : table[1];
  Colour to = t < 0.5 ? table[1] : table[2];
  double u = t < 0.5 ? t / 0.5 : (t - 0.5) / 0.5;
  // Fades a channel towards a fixed neutral: f = 1 keeps the table's colour, while f = 0.16 leaves
  // 16% of it and 84% of the neutral. The neutral differs by channel, which is why it is passed
  // in.
  auto blend = [f](double c, double neutral) { return neutral * (1 - f) + c * f; };
  auto mix = [u](double a, double b) { return a * (1 - u) + b * u; };
  return Colour{blend(mix(from.red, to.red), 0.35), blend(mix(from.green, to.green), 0.34),
                blend(mix(from.blue, to.blue), 0.41)};
}

// Draws the given state on a fresh canvas of 120 by 40, wide enough for three buttons 40 apart.
// The caller owns the returned surface and must destroy it.
cairo_surface_t* paint(const GlassState& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 40);
  cairo_t* cairo = cairo_create(surface);
  // The opaque black ground matters twice: pixelAt relies on full alpha, and a place where nothing
  // was drawn reads as exactly zero in each channel.
  cairo_set_source_rgb(cairo, 0, 0, 0);
  cairo_paint(cairo);
  GlassPainter::draw(cairo, state);
  cairo_destroy(cairo);
  return surface;
}

TEST(GlassPainter, PixelsFollowTheColourTableInEveryStateAndEitherTheme) {
  gtk_init(nullptr, nullptr);
  // One state of the whole row. The fraction is the share of the table's colour the glass should
  // keep in that state, and is passed to glassAt as f.
  struct Case {
    const char* name;
    bool key;
    bool enabled;
    std::optional<int> pressed;
    double fraction;
  };
  for (const Case& c : {Case{"active", true, true, std::nullopt, 1.0},
                        Case{"inactive", false, true, std::nullopt, 0.38},
                        Case{"disabled", true, false, std::nullopt, 0.16},
                        Case{"pressed", true, true, 0, 0.7}}) {
    GlassState state;
    // The centres are 20.5, 60.5 and 100.5. The half puts each centre in the middle of a pixel, so
    // pixel 20 covers the centre of the first button.
    for (int i = 0; i < 3; ++i) state.buttons.push_back({20.5 + 40 * i, 20.5, false, c.enabled});
    state.key = c.key;
    state.pressed = c.pressed;
    cairo_surface_t* surfaces[2];
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   theme == AppTheme::dark, nullptr);
      // The comparison serves as the index: light goes to 0 and dark to 1. The setting is changed
      // before painting, so each surface is drawn under its own theme.
      surfaces[theme == AppTheme::dark] = paint(state);
    }
    for (int i = 0; i < 3; ++i) {
      // An empty optional equals no index, so without a press this is false for all three buttons.
      bool pressedHere = c.pressed == i;
      // With a press, only the pressed button takes the case's fraction and the other two keep
      // full colour. Without one, the fraction holds for all three.
      double f = pressedHere || !c.pressed ? c.fraction : 1.0;
      // A pressed button is drawn half a unit smaller. The radius also moves the gradient's start
      // and reach, so it has to be passed to glassAt along with the fraction.
      double radius = pressedHere ? 6.75 : 7.25;
      double mx = 20.5 + 40 * i, my = 20.5;
      // Points of the glass clear of the rim, the highlight and the symbol.
      for (auto [dx, dy] : {std::pair{2, 2}, std::pair{-3, 1}, std::pair{1, 4}}) {
        // The cast cuts 20.5 down to 20, so an offset of 2 samples pixel 22. The expected colour
        // is taken at that pixel's middle, 22.5, which is exactly 2 from the centre.
        int x = static_cast<int>(mx) + dx, y = static_cast<int>(my) + dy;
        expectPixel(pixelAt(surfaces[0], x, y), glassAt(i, f, radius, mx, my, x + 0.5, y + 0.5),
                    std::string(c.name) + " button " + std::to_string(i));
      }
    }
    // The theme changes nothing.
    EXPECT_EQ(0, std::memcmp(cairo_image_surface_get_data(surfaces[0]),
                             cairo_image_surface_get_data(surfaces[1]),
                             cairo_image_surface_get_stride(surfaces[0]) * 40))
        << c.name;
    for (auto* surface : surfaces) cairo_surface_destroy(surface);
  }
  // The settings object is shared by the whole process, so the dark preference would otherwise
  // carry over into later tests.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

TEST(GlassPainter, SymbolsOnlyWhileHoveringAnActiveEnabledButtonAndHiddenButtonsNotAtAll) {
  // Answers the red channel at the first button's centre, so a lower number means a darker pixel.
  // The second button is hidden in each call, and its place must still show the black ground from
  // paint().
  auto centreDarkness = [](bool hovering, bool key, bool enabled) {
    GlassState state;
    state.buttons = {{20.5, 20.5, false, enabled}, {60.5, 20.5, true, true}};
    state.hovering = hovering;
    state.key = key;
    cairo_surface_t* surface = paint(state);
    Pixel centre = pixelAt(surface, 20, 20);
    Pixel hidden = pixelAt(surface, 60, 22);
    cairo_surface_destroy(surface);
    EXPECT_EQ(hidden.red + hidden.green + hidden.blue, 0) << "a hidden button is not drawn";
    return centre.red;
  };
  // The close symbol crosses the centre in dark ink.
  EXPECT_LT(centreDarkness(true, true, true), 0.3);
  // The bounds fall as the glass fades. A disabled button keeps 16% of its colour over a neutral
  // red of 0.35, so 0.84 × 0.35 = 0.294 is there before the colour adds its share, and 0.3 is as
  // high as its bound can sensibly go.
  EXPECT_GT(centreDarkness(false, true, true), 0.6);
  EXPECT_GT(centreDarkness(true, false, true), 0.4);
  EXPECT_GT(centreDarkness(true, true, false), 0.3);
}

TEST(WindowPalette, AdaptiveColoursFollowTheAppearanceTheyAreDrawnIn) {
  gtk_init(nullptr, nullptr);
  EXPECT_EQ(WindowPalette::ink.light, Colour::hex(0x212236));
  EXPECT_EQ(WindowPalette::ink.dark, Colour::hex(0xEBEDF8));
  EXPECT_EQ(WindowPalette::paper.resolve(AppTheme::dark), Colour::hex(0x222538));
  EXPECT_EQ(WindowPalette::indigo.resolve(AppTheme::light), Colour::hex(0x4C469D));
  EXPECT_EQ(WindowPalette::line, Colour::hex(0xC9CCDA));
  EXPECT_EQ(Colour::hex(0xF5F5FB), (Colour{245 / 255.0, 245 / 255.0, 251 / 255.0, 1}));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* label = gtk_label_new("");
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_container_add(GTK_CONTAINER(box), label);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  // Resolving against a widget looks for an appearance set on it or on an ancestor and falls back
  // to the application's setting. The steps below go through that order: nothing set, the box's
  // dark, then the label's own light winning over the box.
  EXPECT_EQ(WindowPalette::ink.resolve(label), Colour::hex(0x212236));
  // A view with a dark appearance of its own, in a light application, and its descendants.
  WindowPalette::setAppearance(box, AppTheme::dark);
  EXPECT_EQ(WindowPalette::ink.resolve(label), Colour::hex(0xEBEDF8));
  WindowPalette::setAppearance(label, AppTheme::light);
  EXPECT_EQ(WindowPalette::ink.resolve(label), Colour::hex(0x212236));
  // Clearing both puts the label back under the application's setting, so the switch to dark below
  // can reach it.
  WindowPalette::setAppearance(label, std::nullopt);
  WindowPalette::setAppearance(box, std::nullopt);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  EXPECT_EQ(WindowPalette::paper.resolve(label), Colour::hex(0x222538));
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  // Destroying the top level also destroys the box and the label inside it.
  gtk_widget_destroy(window);
}

// ---- The window -------------------------------------------------------------------------------

class ChromeTest : public ApplicationTest {
 protected:
  BrisekWindow& window() { return *application->window(); }
  /// Waits for the window manager, the page and the window's activation.
  void ready() {
    ASSERT_TRUE(waitForWindowManager());
    waitForLoad(application->webView()->view());
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(window().gtkWindow()); }));
  }
  // The body is a JavaScript object literal, not JSON, so its keys need no quotes. The call is
  // awaited in the page, so the application has answered by the time this returns.
  json::Value send(const std::string& body) { return run("return await send(" + body + ")"); }
  /// The root position of a point of the page.
  std::pair<int, int> at(double x, double y) {
    return rootPoint(GTK_WIDGET(window().content()), x, y);
  }
  /// Where the window is on the screen.
  std::pair<int, int> position() {
    // Root coordinates of the window's own GDK window. The drag test compares two of these
    // readings, so only their difference matters.
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window().gtkWindow())), &x, &y);
    return {x, y};
  }
  // GTK 3 has a direct query for a maximized window but none for an iconified one, so this reads
  // the state flags of the GDK window.
  bool iconified() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window().gtkWindow()));
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
};

TEST_F(ChromeTest, PressInTheDragRegionMovesTheWindowAndPressesElsewhereReachThePage) {
  runApplication([&] {
    ready();
    // Before the page reports its header no press drags.
    auto [px, py] = at(300, 20);
    // No geometry has been sent yet, so this press belongs to the page even though it lies where
    // the header will be.
    input::click(px, py);
    EXPECT_TRUE(pumpUntil([&] { return run("return presses.length") == 1; }));

    // Cut to the header's height.
    EXPECT_EQ(send("{command: 'chromeGeometry', x: 100, y: 0, width: 600, height: 200, header: 50}"),
              json::parse(R"({"value":true})"));
    // The page asked for a height of 200 with a header of 50, so the region keeps its left edge
    // and width and ends at 50.
    EXPECT_EQ(window().dragRegion(), (ChromeRect{100, 0, 600, 50}));
    // Forgets the first click, so the counts below cover only what happens after the region
    // exists.
    run("presses.length = 0; return true");
    auto [x0, y0] = position();
    // Away from the first click, so that the press does not count as its second.
    std::tie(px, py) = at(340, 30);
    input::moveTo(px, py);
    input::leftButton(true);
    // The pointer ends 120 right and 80 below the press, and the window has to end up displaced by
    // the same amount. The window manager does the moving, so the position is polled for rather
    // than read once.
    input::moveTo(px + 60, py + 40);
    input::moveTo(px + 120, py + 80);
    input::leftButton(false);
    EXPECT_TRUE(pumpUntil([&] { return position() == std::pair{x0 + 120, y0 + 80}; }, 5s))
        << position().first - x0 << " " << position().second - y0 << " from " << x0 << " " << y0;
    EXPECT_EQ(run("return presses.length"), 0) << "the page never sees a press in the region";

    // Below the region, and beside it in the header: the page's, unchanged.
    auto [bx, by] = at(700, 700);
    // The first point is far below the header. The second is inside the header's height but right
    // of the region, which ends at 100 + 600 = 700. A count of two also shows that the drag added
    // nothing late.
    input::click(bx, by);
    auto [sx, sy] = at(750, 20);
    input::click(sx, sy);
    EXPECT_TRUE(pumpUntil([&] { return run("return presses.length") == 2; }));
    EXPECT_EQ(run("return presses"), json::parse("[[700,700,1],[750,20,1]]"));

    // A rectangle wholly below the header drags nothing.
    send("{command: 'chromeGeometry', x: 0, y: 60, width: 600, height: 100, header: 50}");
    // The rectangle starts at 60, past the header's end at 50, so cutting it leaves nothing and
    // the region becomes the empty rectangle.
    EXPECT_EQ(window().dragRegion(), ChromeRect{});
  });
}

TEST_F(ChromeTest, DoubleClickInTheDragRegionFollowsTheDesktopSetting) {
  runApplication([&] {
    ready();
    send("{command: 'chromeGeometry', x: 0, y: 0, width: 1340, height: 66, header: 66}");
    std::vector<BrisekWindow::DragAction> actions;
    // Records what the window decided for each press in the region. This is how the test can tell
    // a press that did nothing from one that never arrived.
    window().onDragAction([&](BrisekWindow::DragAction action) { actions.push_back(action); });
    GtkSettings* settings = gtk_settings_get_default();
    int spot = 0;
    // Each call moves 40 to the right, so the desktop's double-click distance keeps the series
    // apart. The number of presses is a parameter, because the triple click below uses the same
    // helper.
    auto doubleClick = [&](int times) {
      // Each time elsewhere, so that it does not continue the last.
      auto [x, y] = at(400 + 40 * spot++, 30);
      input::click(x, y, times);
    };

    g_object_set(settings, "gtk-titlebar-double-click", "toggle-maximize", nullptr);
    doubleClick(2);
    EXPECT_TRUE(pumpUntil([&] { return gtk_window_is_maximized(window().gtkWindow()); }, 5s));
    doubleClick(2);
    EXPECT_TRUE(pumpUntil([&] { return !gtk_window_is_maximized(window().gtkWindow()); }, 5s));

    g_object_set(settings, "gtk-titlebar-double-click", "minimize", nullptr);
    doubleClick(2);
    EXPECT_TRUE(pumpUntil([&] { return iconified(); }, 5s));
    // The window has to be back and active before the next clicks, which are sent to a place on
    // the screen and not to a widget.
    gtk_window_present(window().gtkWindow());
    ASSERT_TRUE(pumpUntil([&] { return !iconified() && gtk_window_is_active(window().gtkWindow()); }));

    g_object_set(settings, "gtk-titlebar-double-click", "none", nullptr);
    // The double clicks above were recorded too, so the list is emptied before its exact contents
    // are checked.
    actions.clear();
    doubleClick(2);
    EXPECT_TRUE(pumpUntil([&] { return actions.size() == 2; }));
    // There is no event to wait for when nothing should happen, so the loop runs a while to give a
    // wrong maximize or minimize time to show.
    pumpFor(300ms);
    EXPECT_FALSE(gtk_window_is_maximized(window().gtkWindow()));
    EXPECT_FALSE(iconified());
    using A = BrisekWindow::DragAction;
    // The first press of a double click already starts a move, since a second one cannot be
    // foreseen. Only the second press looks at the setting.
    EXPECT_EQ(actions, (std::vector<A>{A::move, A::none}));
    // A triple click drags on its third press.
    actions.clear();
    doubleClick(3);
    EXPECT_TRUE(pumpUntil([&] { return actions.size() == 3; }));
    EXPECT_EQ(actions, (std::vector<A>{A::move, A::none, A::move}));
    EXPECT_EQ(run("return presses.length"), 0);
  });
}

TEST_F(ChromeTest, OwnButtonsSitInTheHeaderShowSymbolsOnHoverAndMarkTheirPress) {
  runApplication([&] {
    ready();
    WindowControls& controls = window().controls();
    EXPECT_TRUE(controls.integrated());
    // The buttons are centred in the header, so a height of 80 has to put them at y = 40.
    send("{command: 'chromeGeometry', x: 0, y: 0, width: 1340, height: 80, header: 80}");
    // Placed at the next layout.
    EXPECT_TRUE(pumpUntil([&] { return controls.glassState().buttons.at(0).y == 40; }));
    GlassState state = controls.glassState();
    ASSERT_EQ(state.buttons.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(state.buttons[i].x, 20 + 20 * i);
      EXPECT_EQ(state.buttons[i].y, 40);
    }
    EXPECT_TRUE(state.key);

    auto [hx, hy] = at(70, 70);
    // This point is 10 right of the last button's centre and 30 below it, so it is on no button.
    // Hovering belongs to the strip around them, and entering it is enough.
    input::moveTo(hx, hy);
    EXPECT_TRUE(pumpUntil([&] { return controls.hovering(); }));
    auto [ox, oy] = at(300, 300);
    input::moveTo(ox, oy);
    EXPECT_TRUE(pumpUntil([&] { return !controls.hovering(); }));
    EXPECT_EQ(run("return presses.length"), 0);

    // A press in the strip beside the buttons reaches the page.
    auto [sx, sy] = at(70, 10);
    // An empty rectangle takes the drag region away, which would otherwise claim the press. The
    // header stays at 80 so that the buttons keep their place at y = 40 for the steps below.
    send("{command: 'chromeGeometry', x: 0, y: 0, width: 0, height: 0, header: 80}");
    input::click(sx, sy);
    EXPECT_TRUE(pumpUntil([&] { return run("return presses.length") == 1; }));

    // Zoom: pressed while the button is down, acting on release.
    auto [zx, zy] = at(60, 40);
    // The centres are at 20, 40 and 60, so x = 60 is the third button, index 2. Press and release
    // are sent apart so that the pressed state can be seen in between.
    input::moveTo(zx, zy);
    input::leftButton(true);
    EXPECT_TRUE(pumpUntil([&] { return controls.pressed() == 2; }));
    input::leftButton(false);
    EXPECT_TRUE(pumpUntil([&] { return controls.pressed() == std::nullopt; }));
    EXPECT_TRUE(pumpUntil([&] { return gtk_window_is_maximized(window().gtkWindow()); }, 5s));
    // Gives the maximized window time to be laid out before a place on it is worked out again.
    pumpFor(300ms);
    // Maximizing may move the window on the screen, so the root position from before no longer
    // points at the button.
    std::tie(zx, zy) = at(60, 40);
    input::click(zx, zy);
    EXPECT_TRUE(pumpUntil([&] { return !gtk_window_is_maximized(window().gtkWindow()); }, 5s));
    // The one press is the one in the strip above. Neither press on the zoom button was passed on.
    EXPECT_EQ(run("return presses.length"), 1) << "presses on the buttons are theirs";
  });
}

TEST_F(ChromeTest, ButtonsAreDisabledWhileASheetIsAttached) {
  runApplication([&] {
    ready();
    WindowControls& controls = window().controls();
    // The send is not awaited, so the script returns at once and the test can go on while the
    // panel is open.
    run("send({command: 'createLibrary'}); return true");
    ASSERT_TRUE(pumpUntil([&] { return window().hasAttachedSheet(); }));
    for (const auto& button : controls.glassState().buttons) EXPECT_FALSE(button.enabled);
    // The hit test takes the sheet into account too: this point answers no button now and index 0
    // once the sheet is gone.
    EXPECT_EQ(controls.buttonIndex(20, 33), std::nullopt);
    // The menu's second panel is not shown over the first.
    g_action_group_activate_action(G_ACTION_GROUP(application->gtkApplication()),
                                   "create-library", nullptr);
    // A wrongly opened second panel would need a moment to appear, so the loop runs before the
    // dialogs are counted.
    pumpFor(300ms);
    std::vector<GtkWindow*> dialogs = shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_EQ(dialogs.size(), 1u);
    // Answers the dialog as its cancel button would. After that the buttons work again and no
    // library has been opened.
    gtk_dialog_response(GTK_DIALOG(dialogs[0]), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(pumpUntil([&] { return !window().hasAttachedSheet(); }));
    for (const auto& button : controls.glassState().buttons) EXPECT_TRUE(button.enabled);
    EXPECT_EQ(controls.buttonIndex(20, 33), 0);
    EXPECT_EQ(application->controller().store, nullptr);
  });
}

TEST_F(ChromeTest, FullScreenIsToldToThePageOnceEnteredAndLeft) {
  runApplication([&] {
    ready();
    send("{command: 'chromeGeometry', x: 0, y: 0, width: 1340, height: 66, header: 66}");
    // Drops what the page recorded earlier, so the counts and the last entry below concern this
    // change alone.
    run("hooks.length = 0; return true");
    GActionGroup* actions = G_ACTION_GROUP(application->gtkApplication());
    g_action_group_activate_action(actions, "toggle-full-screen", nullptr);
    // The own buttons give way at once; the page hears of it when the window is full screen.
    EXPECT_FALSE(window().controls().integrated());
    EXPECT_TRUE(pumpUntil([&] { return run("return hooks.includes('mode:true')") == true; }, 5s));
    EXPECT_TRUE(window().isFullScreen());
    EXPECT_FALSE(gtk_widget_get_visible(window().controls().widget()));
    // No press drags in full screen, and the buttons' strip is the page's.
    auto [x, y] = at(20, 33);
    // The point lies on the first button's place and inside the reported drag region, so outside
    // full screen one of the two would take the press.
    input::click(x, y);
    EXPECT_TRUE(pumpUntil([&] { return run("return presses.length") == 1; }));

    g_action_group_activate_action(actions, "toggle-full-screen", nullptr);
    EXPECT_TRUE(pumpUntil([&] { return !window().isFullScreen(); }, 5s));
    EXPECT_TRUE(pumpUntil([&] { return run("return hooks.at(-1)") == "mode:false"; }));
    EXPECT_TRUE(window().controls().integrated());
    // Entering may pass through several window states, but the page must be told of it just once
    // over the whole round trip.
    EXPECT_EQ(run("return hooks.filter((hook) => hook === 'mode:true').length"), 1);
  });
}

// ---- The menu ---------------------------------------------------------------------------------

TEST_F(ChromeTest, MenuItemsAndShortcutsAreAsTheTableSays) {
  // Reads the menu from the application's model, so neither the page nor an active window is
  // waited for.
  runApplication([&] {
    GtkApplication* app = application->gtkApplication();
    GMenuModel* bar = gtk_application_get_menubar(app);
    ASSERT_NE(bar, nullptr);
    // Submenu, then its items as "title|action|shortcut" with "-" between groups.
    json::Value got = json::Value::array();
    for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
      char* title = nullptr;
      g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &title);
      json::Value items = json::Value::array();
      // Links come back with a reference that is ours to drop, and attributes read as "s" are
      // copies to free. Hence the releases at the end of each loop.
      GMenuModel* menu = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
      for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
        GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
        // The mark goes before each section but the first. The window list is a section of its own
        // whose entries are skipped below, which is why the last menu in the table ends with a
        // lone "-".
        if (s > 0) items.push_back("-");
        for (int k = 0; k < g_menu_model_get_n_items(section); ++k) {
          char* label = nullptr;
          char* action = nullptr;
          g_menu_model_get_item_attribute(section, k, G_MENU_ATTRIBUTE_LABEL, "s", &label);
          g_menu_model_get_item_attribute(section, k, G_MENU_ATTRIBUTE_ACTION, "s", &action);
          // A null-terminated list, empty for an action without a shortcut. Only its first entry
          // goes into the line, and a missing one becomes an empty text.
          char** accels = gtk_application_get_accels_for_action(app, action);
          std::string line = std::string(label) + "|" + action + "|" +
                             (accels[0] != nullptr ? accels[0] : "");
          // These entries depend on which windows are open, not on the fixed table, so they are
          // left out here and checked in the shortcuts test.
          if (std::string_view(action) != "app.show-window") items.push_back(line);
          g_strfreev(accels);
          g_free(label);
          g_free(action);
        }
        g_object_unref(section);
      }
      g_object_unref(menu);
      got.push_back(json::Value::array({title, items}));
      g_free(title);
    }
    EXPECT_EQ(got, json::parse(R"([
      ["Бризек", ["Об «Бризеке»|app.about|",
                  "Проверить обновления…|app.check-for-updates|",
                  "Проверять обновления автоматически|app.automatic-update-checks|", "-",
                  "Настройки метаданных…|app.metadata-settings|<Primary>comma", "-",
                  "Скрыть Бризек|app.hide|<Primary>h", "Завершить Бризек|app.quit|<Primary>q"]],
      ["Файл", ["Создать библиотеку…|app.create-library|<Primary>n",
                "Открыть библиотеку…|app.open-library|<Primary>o", "-",
                "Закрыть окно|app.close-window|<Primary>w"]],
      ["Правка", ["Отменить|app.undo|<Primary>z", "Повторить|app.redo|<Primary><Shift>z", "-",
                  "Вырезать|app.cut|<Primary>x", "Копировать|app.copy|<Primary>c",
                  "Вставить|app.paste|<Primary>v", "Выделить всё|app.select-all|<Primary>a"]],
      ["Окно", ["Свернуть|app.minimize|<Primary>m", "Масштабировать|app.zoom|", "-",
                "Переключить полноэкранный режим|app.toggle-full-screen|F11", "-"]]
    ])"))
        << got.dump();
  });
}

TEST_F(ChromeTest, ShortcutsReachThePageAndItsEditingField) {
  runApplication([&] {
    ready();
    run("hooks.length = 0; return true");
    input::keys({XK_Control_L, XK_comma});
    EXPECT_TRUE(pumpUntil([&] { return run("return hooks") == json::parse(R"(["metadataSettings"])"); }));

    gtk_widget_grab_focus(application->webView()->widget());
    // Inserting through an editing command puts the text in the field's undo history. Assigning
    // the value from script would leave nothing for the undo shortcut to take back.
    run("field.focus(); document.execCommand('insertText', false, 'Бризек'); return true");
    EXPECT_EQ(run("return field.value"), "Бризек");
    input::keys({XK_Control_L, XK_z});
    EXPECT_TRUE(pumpUntil([&] { return run("return field.value") == ""; }));
    input::keys({XK_Control_L, XK_Shift_L, XK_z});
    EXPECT_TRUE(pumpUntil([&] { return run("return field.value") == "Бризек"; }));
    // The word has six characters, so selecting all of it gives the range from 0 to 6.
    input::keys({XK_Control_L, XK_a});
    EXPECT_TRUE(pumpUntil([&] {
      return run("return [field.selectionStart, field.selectionEnd]") == json::parse("[0,6]");
    }));

    // The window list names the main window.
    GMenuModel* bar = gtk_application_get_menubar(application->gtkApplication());
    // Menu 3 is the window menu and its section 2 the window list, in the order the table test
    // fixes. The bar is borrowed from the application, so only the two links are unreferenced.
    GMenuModel* windows = g_menu_model_get_item_link(bar, 3, G_MENU_LINK_SUBMENU);
    GMenuModel* list = g_menu_model_get_item_link(windows, 2, G_MENU_LINK_SECTION);
    ASSERT_EQ(g_menu_model_get_n_items(list), 1);
    char* title = nullptr;
    g_menu_model_get_item_attribute(list, 0, G_MENU_ATTRIBUTE_LABEL, "s", &title);
    EXPECT_STREQ(title, "Бризек");
    g_free(title);
    g_object_unref(list);
    g_object_unref(windows);

    // Closing the window from the menu hides it, and takes it off the list.
    input::keys({XK_Control_L, XK_w});
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(window().gtkWindow())); }));
    // The links were released above, so the section is looked up again through the bar, which is
    // still valid.
    windows = g_menu_model_get_item_link(bar, 3, G_MENU_LINK_SUBMENU);
    list = g_menu_model_get_item_link(windows, 2, G_MENU_LINK_SECTION);
    EXPECT_EQ(g_menu_model_get_n_items(list), 0);
    g_object_unref(list);
    g_object_unref(windows);
  });
}

// ---- The theme --------------------------------------------------------------------------------

TEST_F(ChromeTest, ThemeSurvivesARestartAndSetThemeRepaintsPaletteColours) {
  // A native window painted from the palette, as the panels are.
  struct Painted {
    // Declared outside the run because the draw handler receives its address. The count tells a
    // new drawing from an old one, and the colour is the one used last.
    GtkWidget* area = nullptr;
    int draws = 0;
    Colour last;
  } painted;
  runApplication([&] {
    ready();
    EXPECT_EQ(WindowPalette::applicationAppearance(), AppTheme::light);
    GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    painted.area = gtk_drawing_area_new();
    gtk_widget_set_size_request(painted.area, 40, 40);
    // The plus turns the lambda into the plain function pointer the signal needs. It can capture
    // nothing, so the record comes in through the data pointer.
    g_signal_connect(painted.area, "draw", G_CALLBACK(+[](GtkWidget* area, cairo_t* cairo, gpointer data) {
                       auto* p = static_cast<Painted*>(data);
                       // The colour is resolved at each drawing and not kept, so a theme change
                       // needs only a redraw to show.
                       p->last = WindowPalette::paper.resolve(area);
                       p->last.use(cairo);
                       cairo_paint(cairo);
                       ++p->draws;
                       return FALSE;
                     }),
                     &painted);
    gtk_container_add(GTK_CONTAINER(panel), painted.area);
    gtk_widget_show_all(panel);
    ASSERT_TRUE(pumpUntil([&] { return painted.draws > 0; }));
    EXPECT_EQ(painted.last, Colour::hex(0xE8EAF1));
    // The count before the change. A larger one proves that setting the theme caused a redraw
    // without the test asking for it.
    int before = painted.draws;

    EXPECT_EQ(send("{command: 'setTheme', theme: 'dark'}"), json::parse(R"({"value":"dark"})"));
    EXPECT_EQ(WindowPalette::applicationAppearance(), AppTheme::dark);
    EXPECT_TRUE(pumpUntil([&] { return painted.draws > before; }));
    EXPECT_EQ(painted.last, Colour::hex(0x222538));
    gtk_widget_destroy(panel);
  });
  EXPECT_EQ(defaults->string(appearanceKey), "dark");

  // The next start, from the stored value alone.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
  // The old application is gone before the new one is built. With GTK's own preference set back to
  // light above, dark can now come only from the stored value.
  application.reset();
  makeApplication();
  runApplication([&] {
    // Checked before the page has been waited for, since the theme has to be in place from the
    // start and not wait for a command from the page.
    EXPECT_EQ(WindowPalette::applicationAppearance(), AppTheme::dark);
    waitForLoad(application->webView()->view());
    EXPECT_EQ(run("return firstLineTheme"), "dark");
  });
  // Leaves the process-wide preference light for the tests that follow.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
}  // namespace brisek::test
