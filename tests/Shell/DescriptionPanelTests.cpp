// The description panel and the About window: their rules, the panel's text read back from its
// buffer, and both windows in the running application under a window manager.

#include <X11/keysym.h>

#include <cmath>

#include "BrisekApp/Shell/AboutWindow.h"
#include "BrisekApp/Shell/BrisekWindow.h"
#include "BrisekApp/Shell/GtkDescriptionPanel.h"
#include "BrisekCore/Library/LibraryStore.h"
#include "BrisekCore/Support/Text.h"
#include "BrisekCore/Volumes/MountedVolume.h"
#include "Shell/ShellFixture.h"

namespace brisek::test {
namespace {

using Rect = GtkDescriptionPanel::Rect;
using Kind = DescriptionBlock::Kind;

// Joins the piece to itself the given number of times. A count of zero gives an empty text.
std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// ---- Rules
// ----------------------------------------------------------------------------------------

TEST(DescriptionPanelRules, WidthFollowsTheCharacterThresholdAndTheVisibleWidth) {
  // A text, the width of the visible area and the panel width they should give.
  struct Case {
    std::string body;
    double visible;
    int width;
  };
  // "е" with a combining acute accent: two code points, one character.
  const std::string accented = "е\u0301";
  const Case cases[] = {
      {repeated("a", 900), 1920, 600},      {repeated("a", 901), 1920, 760},
      {repeated(accented, 900), 1920, 600}, {repeated(accented, 901), 1920, 760},
      {repeated("a", 901), 500, 470},       {repeated("a", 10), 500, 470},
      {repeated("a", 901), 389, 360},       {"", 100, 360},
  };
  // Up to 900 characters give 600 and one more gives 760. Either is then limited to the visible
  // width less 30, so 500 gives 470 even for a short text. The result never falls below 360: a
  // visible width of 389 would leave 359 and one of 100 only 70, and both become 360.
  for (const Case& c : cases) {
    EXPECT_EQ(GtkDescriptionPanel::panelWidth(c.body, c.visible), c.width)
        << text::graphemeCount(c.body) << " characters on " << c.visible;
  }
}

TEST(DescriptionPanelRules, HeightIsAtLeastTheMinimumAndAtMostTheVisibleHeightLess32) {
  struct Case {
    double desired, visible;
    int height;
  };
  // Fractions round up, so 500.2 becomes 501 and no part of a line is cut off. On a visible height
  // of 1000 the limit is 968. On 200 the limit would be 168, and there the minimum of 220 wins
  // over it.
  for (const Case& c : {Case{100, 1000, 220}, Case{219.5, 1000, 220}, Case{500.2, 1000, 501},
                        Case{5000, 1000, 968}, Case{5000, 200, 220}}) {
    EXPECT_EQ(GtkDescriptionPanel::panelHeight(c.desired, c.visible), c.height)
        << c.desired << " on " << c.visible;
  }
}

TEST(DescriptionPanelRules, PlacementCentresOnTheSourceWindowInsideTheVisibleArea) {
  // The area starts 30 down, as under a bar at the top of the screen. Its right edge is at 1920
  // and its bottom edge at 1080.
  const Rect visible{0, 30, 1920, 1050};
  struct Case {
    const char* name;
    std::optional<Rect> anchor;
    double width, height;
    Rect placed;
  };
  // In the second case only 1700 to 1920 of the window is inside, so the centre is 1810 and the
  // left edge would be 1510, which is pulled back to 1920 - 600 = 1320. In the third, the part
  // inside has its centre at y = 65, giving -135, which is raised to 30. A window wholly outside
  // counts as none, and the area's own centre gives 660 and 355. In the last, the bottom edge is
  // kept, so the top is 1080 - 1200 = -120.
  const Case cases[] = {
      {"centred on the window", Rect{100, 100, 800, 600}, 600, 400, Rect{200, 200, 600, 400}},
      {"on the part of the window inside the area, kept inside", Rect{1700, 100, 800, 600}, 600,
       400, Rect{1320, 200, 600, 400}},
      {"window above the area", Rect{100, 0, 400, 100}, 600, 400, Rect{0, 30, 600, 400}},
      {"window outside the area", Rect{3000, 0, 100, 100}, 600, 400, Rect{660, 355, 600, 400}},
      {"no window", std::nullopt, 600, 400, Rect{660, 355, 600, 400}},
      {"larger than the area: left and bottom edges", Rect{100, 100, 800, 600}, 2000, 1200,
       Rect{0, -120, 2000, 1200}},
  };
  for (const Case& c : cases) {
    Rect got = GtkDescriptionPanel::placement(visible, c.anchor, c.width, c.height);
    EXPECT_EQ(got, c.placed) << c.name << ": " << got.x << ", " << got.y;
  }
}

TEST(AboutWindowRules, VersionTextShowsADashForEachMissingPart) {
  // Each part is replaced on its own, and the brackets stay even when only the dash is left inside
  // them.
  EXPECT_EQ(AboutWindow::versionText(AboutInfo{"1.4.2", "318", ""}), "Версия 1.4.2 (318)");
  EXPECT_EQ(AboutWindow::versionText(AboutInfo{"1.4.2", std::nullopt, ""}), "Версия 1.4.2 (—)");
  EXPECT_EQ(AboutWindow::versionText(AboutInfo{std::nullopt, "318", ""}), "Версия — (318)");
}

// ---- The panel's text
// -----------------------------------------------------------------------------

/// Panels without the application, on the standard runtime's main context.
class DescriptionPanelTest : public ::testing::Test {
 protected:
  DescriptionPanelTest() {
    Runtime::standard().adoptCurrentThread();
    gtk_init(nullptr, nullptr);
  }
};

/// What the view applies at one place of its text.
struct Applied {
  // Distances and the size are in pixels. A tab of -1 means that no tab stop is set at that place,
  // which cannot be confused with a real position.
  int left = 0;
  int indent = 0;
  int above = 0;
  int below = 0;
  int tab = -1;
  int size = 0;
  int weight = 0;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  GdkRGBA ink{};
};

// Works out the look of one character as the view would draw it: the view's defaults first, with
// the tags at that place laid over them. The index counts characters, not bytes, which matters for
// the Cyrillic texts here.
Applied appliedAt(GtkTextView* view, int line, int index) {
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_line_offset(gtk_text_view_get_buffer(view), &at, line, index);
  // This is a new set of values owned by the caller, hence the unref at the end. The pointers
  // inside it, such as the font and the tabs, are valid only until then.
  GtkTextAttributes* values = gtk_text_view_get_default_attributes(view);
  gtk_text_iter_get_attributes(&at, values);
  Applied applied;
  applied.left = values->left_margin;
  applied.indent = values->indent;
  applied.above = values->pixels_above_lines;
  applied.below = values->pixels_below_lines;
  if (values->tabs != nullptr && pango_tab_array_get_size(values->tabs) > 0) {
    PangoTabAlign align;
    pango_tab_array_get_tab(values->tabs, 0, &align, &applied.tab);
    EXPECT_EQ(align, PANGO_TAB_LEFT);
    EXPECT_TRUE(pango_tab_array_get_positions_in_pixels(values->tabs));
  }
  // In pixels, as the panel sets them (the view's own font, from its style, is in points).
  double size = static_cast<double>(pango_font_description_get_size(values->font)) / PANGO_SCALE;
  // Pango gives sizes in its own units, already divided out above, and either in pixels or in
  // points. Points are turned into pixels with the screen's resolution, or 96 when none is set:
  // 11.25 points become 11.25 × 96 / 72 = 15 pixels.
  if (!pango_font_description_get_size_is_absolute(values->font)) {
    double resolution = gdk_screen_get_resolution(gdk_screen_get_default());
    size *= (resolution > 0 ? resolution : 96) / 72;
  }
  applied.size = static_cast<int>(std::lround(size));
  applied.weight = pango_font_description_get_weight(values->font);
  applied.italic = pango_font_description_get_style(values->font) == PANGO_STYLE_ITALIC;
  applied.underline = values->appearance.underline == PANGO_UNDERLINE_SINGLE;
  applied.strike = values->appearance.strikethrough;
  // The second entry is the text's colour and the first its background. It may be absent, and then
  // the ink stays at zero.
  if (values->appearance.rgba[1] != nullptr) applied.ink = *values->appearance.rgba[1];
  gtk_text_attributes_unref(values);
  return applied;
}

// The last argument also includes text hidden by a tag, so nothing in the buffer can escape the
// comparison. GTK hands over a copy, which is freed once the string has taken its contents.
std::string bufferText(GtkTextView* view) {
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  char* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  std::string copy = text;
  g_free(text);
  return copy;
}

// Gives the place of a character in buffer coordinates, which do not change with scrolling. It is
// meaningful only after the view has been laid out, so callers wait until the view is mapped.
GdkRectangle charAt(GtkTextView* view, int line, int index) {
  GtkTextIter at;
  gtk_text_buffer_get_iter_at_line_offset(gtk_text_view_get_buffer(view), &at, line, index);
  GdkRectangle where;
  gtk_text_view_get_iter_location(view, &at, &where);
  return where;
}

// The tolerance is about a quarter of one 8-bit step, so a colour that is off by a single step
// fails. Nothing is rasterized here, so no more room is needed.
void expectColour(const GdkRGBA& got, std::uint32_t hex, const std::string& where) {
  Colour want = Colour::hex(hex);
  EXPECT_NEAR(got.red, want.red, 1e-3) << where;
  EXPECT_NEAR(got.green, want.green, 1e-3) << where;
  EXPECT_NEAR(got.blue, want.blue, 1e-3) << where;
}

TEST_F(DescriptionPanelTest, BlocksAreRenderedWithTheirFontsIndentsMarkersAndSpacing) {
  // 480 characters, far more than fit on one line of the panel, so the numbered item that uses it
  // has to wrap.
  const std::string wrapping = repeated("слово ", 80);
  // Each block gives its kind, depth, number and runs. A run's style is a set of bits: 1 bold, 2
  // italic, 4 underlined and 8 struck through, so 15 is all of them. The depths -1 and 12 lie
  // outside the range on purpose.
  std::vector<DescriptionBlock> blocks = {
      {Kind::heading, 0, 0, {{"Сюжет", 0}}},
      {Kind::paragraph,
       0,
       0,
       {{"жирный", 1}, {"курсив", 2}, {"линия", 4}, {"зачёрк", 8}, {"всё", 15}}},
      {Kind::heading, 0, 0, {{"Роли", 4}}},
      {Kind::bullet, -1, 0, {{"мелкий", 0}}},
      {Kind::number, 12, 3, {{"глубокий", 0}}},
      {Kind::bullet, 8, 0, {{"восьмой", 0}}},
      {Kind::number, 0, 99999, {{wrapping, 0}}},
      {Kind::paragraph, 0, 0, {}},
  };
  // The second text is the plain one. With blocks present it must not appear, which the comparison
  // of the whole buffer shows.
  GtkDescriptionPanel panel(DescriptionContent{"Солярис", "не показан", blocks, AppTheme::light},
                            nullptr);
  GtkTextView* view = panel.textView();
  panel.show();
  // The positions read at the end need a view that is on the screen and laid out.
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(view)); }));
  EXPECT_EQ(bufferText(view),
            "Сюжет\nжирныйкурсивлиниязачёрквсё\nРоли\n•\tмелкий\n3.\tглубокий\n"
            "•\tвосьмой\n99999.\t" +
                wrapping + "\n");

  // The line and index pick one character, and the other fields are the values expected there. The
  // index within a line includes the marker and its tab.
  struct Case {
    const char* what;
    int line, index;
    int left, above, below, size, weight;
    bool italic, underline, strike;
  };
  const int regular = PANGO_WEIGHT_NORMAL, semibold = PANGO_WEIGHT_SEMIBOLD;
  const Case cases[] = {
      {"first heading: no space before", 0, 0, 18, 0, 7, 17, semibold, false, false, false},
      {"bold run", 1, 0, 18, 0, 7, 15, semibold, false, false, false},
      {"italic run", 1, 6, 18, 0, 7, 15, regular, true, false, false},
      {"underlined run", 1, 12, 18, 0, 7, 15, regular, false, true, false},
      {"struck-through run", 1, 17, 18, 0, 7, 15, regular, false, false, true},
      {"every style", 1, 23, 18, 0, 7, 15, semibold, true, true, true},
      {"later heading: 6 before", 2, 0, 18, 6, 7, 17, semibold, false, true, false},
      {"bullet at depth -1 like depth 0: its marker", 3, 0, 18 + 7, 0, 3, 15, regular, false, false,
       false},
      {"number at depth 12 like depth 8", 4, 3, 18 + 18 * 8 + 7, 0, 3, 15, regular, false, false,
       false},
      {"bullet at depth 8", 5, 2, 18 + 18 * 8 + 7, 0, 3, 15, regular, false, false, false},
      {"number at depth 0", 6, 0, 18 + 7, 0, 3, 15, regular, false, false, false},
      {"empty paragraph", 7, 0, 18, 0, 7, 15, regular, false, false, false},
  };
  for (const Case& c : cases) {
    Applied got = appliedAt(view, c.line, c.index);
    EXPECT_EQ(got.left, c.left) << c.what;
    EXPECT_EQ(got.above, c.above) << c.what;
    EXPECT_EQ(got.below, c.below) << c.what;
    EXPECT_EQ(got.size, c.size) << c.what;
    EXPECT_EQ(got.weight, c.weight) << c.what;
    EXPECT_EQ(got.italic, c.italic) << c.what;
    EXPECT_EQ(got.underline, c.underline) << c.what;
    EXPECT_EQ(got.strike, c.strike) << c.what;
    if (c.line < 7) expectColour(got.ink, 0x212236, c.what);
    // Items hang from their marker: one tab stop at the wrapped lines' indent.
    if (c.below == 3) {
      // A negative indent as large as the tab stop pulls the first line back to the marker, while
      // the tab and the wrapped lines land on the same place. The spacing of 3 below identifies
      // the items, since other blocks have 7.
      EXPECT_GE(got.tab, 20) << c.what;
      EXPECT_EQ(got.indent, -got.tab) << c.what;
    } else {
      EXPECT_EQ(got.tab, -1) << c.what;
      EXPECT_EQ(got.indent, 0) << c.what;
    }
  }
  // A long marker widens the step beyond the least one.
  EXPECT_EQ(appliedAt(view, 3, 0).tab, 20);
  EXPECT_GT(appliedAt(view, 6, 0).tab, 28);

  // Laid out: the marker sits at the indent, and the text and its wrapped lines one step on.
  int step = appliedAt(view, 6, 0).tab;
  GdkRectangle marker = charAt(view, 6, 0);
  // The marker is six characters and a tab, so the item's own text starts at index 7.
  GdkRectangle first = charAt(view, 6, 7);
  EXPECT_EQ(marker.x, 18 + 7);
  EXPECT_EQ(first.x, 18 + 7 + step);
  // Stays at -1 if the text never wraps, and the comparison after the loop then fails.
  int wrappedX = -1;
  // Walks through the 480 characters after the marker until one lies lower than the first. That
  // one begins the second line, and its x shows where wrapped lines start.
  for (int index = 8; index < 7 + static_cast<int>(g_utf8_strlen(wrapping.c_str(), -1)); ++index) {
    GdkRectangle at = charAt(view, 6, index);
    if (at.y > first.y) {
      wrappedX = at.x;
      break;
    }
  }
  EXPECT_EQ(wrappedX, first.x) << "the wrapped line starts under the text, not the marker";
}

TEST_F(DescriptionPanelTest, PlainTextWithoutBlocksAndTheThemesColours) {
  // A missing list of blocks and an empty one must give the same result: the plain text unchanged,
  // with no line break added at its end.
  for (const auto& format : {std::optional<std::vector<DescriptionBlock>>{},
                             std::optional(std::vector<DescriptionBlock>{})}) {
    GtkDescriptionPanel panel(
        DescriptionContent{"Солярис", "Первая строка\nвторая", format, AppTheme::dark}, nullptr);
    // The panel is never shown here. Its buffer, tags and colours are there as soon as it is
    // built.
    EXPECT_EQ(bufferText(panel.textView()), "Первая строка\nвторая");
    Applied got = appliedAt(panel.textView(), 1, 0);
    EXPECT_EQ(got.left, 18);
    EXPECT_EQ(got.tab, -1);
    EXPECT_EQ(got.size, 15);
    EXPECT_EQ(got.weight, PANGO_WEIGHT_NORMAL);
    expectColour(got.ink, 0xEBEDF8, "dark text");
    EXPECT_EQ(panel.painted(), GtkDescriptionPanel::surfaces(AppTheme::dark));
    EXPECT_EQ(WindowPalette::appearance(GTK_WIDGET(panel.gtkWindow())), AppTheme::dark);
    // Changes the open panel in place: the tags already on the text take the new ink, and the
    // painted surfaces change with them.
    panel.applyTheme(AppTheme::light);
    expectColour(appliedAt(panel.textView(), 0, 0).ink, 0x212236, "light text");
    EXPECT_EQ(panel.painted().inner[1], Colour::hex(0xF5F6FB));
    EXPECT_EQ(panel.painted().border, Colour::hex(0xC9CCDA));
    // The panel's own appearance stays dark; the scroller follows the theme.
    EXPECT_EQ(WindowPalette::appearance(GTK_WIDGET(panel.gtkWindow())), AppTheme::dark);
    EXPECT_EQ(WindowPalette::appearance(panel.scroller()), AppTheme::light);
    EXPECT_STREQ(gtk_window_get_title(panel.gtkWindow()), "Описание · Солярис");
    EXPECT_FALSE(gtk_text_view_get_editable(panel.textView()));
  }
}

/// The size of the panel's content once shown, and how its text fits.
struct Shown {
  // Copies of the measurements, since the panel they come from is gone by the time they are
  // checked. The text fits when its height equals the view's, and scrolls when it is larger.
  int width = 0;
  int height = 0;
  double textHeight = 0;
  double viewHeight = 0;
  int bottomInset = 0;
};

// Opens a panel with plain text, waits until its measurements settle and returns them. The panel
// lives only as long as the call.
Shown showPanel(const std::string& body) {
  GtkDescriptionPanel panel(DescriptionContent{"Солярис", body, std::nullopt, AppTheme::light},
                            nullptr);
  panel.show();
  // The sizes are taken from the window's child, which holds the panel's own contents.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(panel.gtkWindow()));
  // The view's adjustment holds both heights: its upper end is that of the whole text, and its
  // page size that of the visible part.
  GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(panel.textView()));
  Shown shown;
  // The view measures its text a part at a time, and the bottom inset comes once it has measured
  // all of it: until the inset is there and the height stays the same.
  double last = -1;
  int steady = 0;
  pumpUntil([&] {
    if (!gtk_widget_get_mapped(content)) return false;
    double upper = gtk_adjustment_get_upper(adjustment);
    // Counts how often in a row the height was unchanged, and any change starts the count again.
    // One equal reading would not do, because the view may pause between two parts of a long text.
    steady = upper == last ? steady + 1 : 0;
    last = upper;
    return steady > 20 && gtk_text_view_get_bottom_margin(panel.textView()) > 0;
  });
  shown.width = gtk_widget_get_allocated_width(content);
  shown.height = gtk_widget_get_allocated_height(content);
  shown.textHeight = gtk_adjustment_get_upper(adjustment);
  shown.viewHeight = gtk_adjustment_get_page_size(adjustment);
  shown.bottomInset = gtk_text_view_get_bottom_margin(panel.textView());
  return shown;
}

TEST_F(DescriptionPanelTest, SizeFollowsTheTextBetweenTheMinimumAndTheScreen) {
  GdkRectangle area;
  // The work area leaves out the desktop's bars, so it is the visible height the panel has to
  // respect.
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);

  // Eight characters are under the threshold for the wide panel, and one line needs less than the
  // least height, so both minimum values show.
  Shown small = showPanel("Коротко.");
  EXPECT_EQ(small.width, 600);
  EXPECT_EQ(small.height, 220);

  // Long enough for more than the minimum, short enough for the screen: the text fits exactly.
  std::string lines;
  // Twelve lines of 140 characters and eleven line breaks make 1691 characters. That is above 900,
  // so the wide panel of 760 is expected.
  for (int i = 0; i < 12; ++i) lines += (i > 0 ? "\n" : "") + repeated("строка ", 20);
  Shown medium = showPanel(lines);
  EXPECT_EQ(medium.width, 760);
  EXPECT_GT(medium.height, 220);
  // Strictly between both limits, so the height here comes from measuring the text and not from a
  // limit.
  EXPECT_LT(medium.height, area.height - 32);
  EXPECT_NEAR(medium.textHeight, medium.viewHeight, 2) << "measured as the view lays it out";

  Shown tall = showPanel(repeated("абзац\n", 2000));
  EXPECT_EQ(tall.height, area.height - 32);
  EXPECT_GT(tall.textHeight, tall.viewHeight) << "it scrolls";
  // The inset below the text comes once the view has measured all of it.
  EXPECT_EQ(tall.bottomInset, GtkDescriptionPanel::insetY);
}

// ---- In the application
// ----------------------------------------------------------------------------

class ShellWindowsTest : public ApplicationTest {
 protected:
  BrisekWindow& window() { return *application->window(); }
  void ready() {
    ASSERT_TRUE(waitForWindowManager());
    waitForLoad(application->webView()->view());
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(window().gtkWindow()); }));
  }
  json::Value send(const std::string& body) { return run("return await send(" + body + ")"); }
  /// Opens a library with one card without a description of its own; answers the card's id.
  std::string openLibraryWithCard() {
    std::shared_ptr<LibraryStore> store = LibraryStore::create(temp.path() / "Фильмы.brisek");
    Media card(Uuid::random(), "film", "Солярис", "", Topic(), "", std::nullopt, MediaStats(),
               EntryKind::folder);
    MountedVolume volume("aaaa-0001", "Фильмы", true, std::nullopt, temp.path(), "x");
    // The volume is registered first, because the card has to carry its id before it is saved.
    // Both happen in one update of the store.
    store->update([&](Library& library) {
      card.diskID = library.registerVolume(volume).id;
      library.save(card);
    });
    application->controller().setLibrary(store);
    // The id was made together with the card, before the update, so it is the one the library now
    // holds.
    return card.id.text();
  }
  /// The panel the controller holds.
  GtkDescriptionPanel* panel() {
    // Null when the controller has no panel, or one of another kind. Callers check that before
    // they use it.
    return dynamic_cast<GtkDescriptionPanel*>(application->controller().descriptionPanel.get());
  }
};

/// The pixel at (x, y) of `widget` drawn into an image of its size, once a change of style has
/// been laid out.
Colour pixel(GtkWidget* widget, int x, int y) {
  pumpFor(std::chrono::milliseconds(100));
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  // Draws the widget into an image of its own, so another window lying over it on the screen
  // cannot change the result.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cairo = cairo_create(surface);
  gtk_widget_draw(widget, cairo);
  cairo_destroy(cairo);
  cairo_surface_flush(surface);
  const unsigned char* row =
      cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
  std::uint32_t rgb = reinterpret_cast<const std::uint32_t*>(row)[x];
  cairo_surface_destroy(surface);
  // In this format the top byte of each pixel is unused and its contents are not defined, so it is
  // masked off before the comparison.
  return Colour::hex(rgb & 0xffffff);
}

TEST_F(ShellWindowsTest, PanelOpensOverTheMainWindowFollowsTheThemeAndEscapeGivesTheFocusBack) {
  runApplication([&] {
    ready();
    std::string id = openLibraryWithCard();
    // Left open on purpose: each request below adds its own text and the closing brace.
    std::string request = "{command: 'readDescription', id: '" + id + "', visible: ";
    EXPECT_EQ(send(request + "'Текст страницы'}"), json::parse(R"({"value":true})"));
    ASSERT_NE(panel(), nullptr);
    GtkWindow* shown = panel()->gtkWindow();
    EXPECT_EQ(gtk_window_get_transient_for(shown), window().gtkWindow());
    // The Escape key sent below goes to whichever window has the focus, so the panel has to be the
    // active one first.
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(shown); }));

    // Centred over the main window.
    int mainX = 0, mainY = 0, mainWidth = 0, mainHeight = 0, x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window().gtkWindow(), &mainX, &mainY);
    gtk_window_get_size(window().gtkWindow(), &mainWidth, &mainHeight);
    gtk_window_get_position(shown, &x, &y);
    gtk_window_get_size(shown, &width, &height);
    // The position counts the frame the window manager adds and the size does not, so the centres
    // can agree only roughly.
    EXPECT_NEAR(x + width / 2.0, mainX + mainWidth / 2.0, 30);
    EXPECT_NEAR(y + height / 2.0, mainY + mainHeight / 2.0, 30);

    // The theme repaints the background, the cards and the text, and leaves the header alone.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(shown));
    int belowHeader = gtk_widget_get_allocated_height(panel()->header()) + 5;
    // Taken before the change of theme, to be compared with the same pixel afterwards.
    Colour header = pixel(content, width - 10, 10);
    EXPECT_EQ(pixel(content, 5, belowHeader), Colour::hex(0xE8EAF1));
    EXPECT_EQ(send("{command: 'setTheme', theme: 'dark'}"), json::parse(R"({"value":"dark"})"));
    // No wait is needed: the command has been answered by now, and the panel must already have
    // changed.
    EXPECT_EQ(panel()->painted(), GtkDescriptionPanel::surfaces(AppTheme::dark));
    EXPECT_EQ(pixel(content, 5, belowHeader), Colour::hex(0x222538));
    EXPECT_EQ(pixel(content, width - 10, 10), header);
    expectColour(appliedAt(panel()->textView(), 0, 0).ink, 0xEBEDF8, "text");

    // Escape closes it, and the main window is the active one again.
    input::keys({XK_Escape});
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(shown)); }));
    EXPECT_TRUE(pumpUntil([&] { return gtk_window_is_active(window().gtkWindow()); }));

    // A second panel replaces the first; its own close button closes it the same way.
    EXPECT_EQ(send(request + "'Другой текст'}"), json::parse(R"({"value":true})"));
    // The second request has replaced the panel that `shown` belonged to, so from here on the
    // panel is asked for again each time.
    ASSERT_NE(panel(), nullptr);
    EXPECT_EQ(shownWindows(GTK_TYPE_WINDOW).size(), 2u) << "the main window and one panel";
    // The new panel has to start in the dark theme by itself, as no theme command was sent after
    // it was made.
    EXPECT_EQ(panel()->painted(), GtkDescriptionPanel::surfaces(AppTheme::dark));
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(panel()->gtkWindow()); }));
    gtk_button_clicked(GTK_BUTTON(panel()->controls().button(0)));
    EXPECT_TRUE(
        pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(panel()->gtkWindow())); }));
    EXPECT_TRUE(pumpUntil([&] { return gtk_window_is_active(window().gtkWindow()); }));
    // Goes back through the page's command, so that the application's own state is light again and
    // not only GTK's preference, which is reset below.
    send("{command: 'setTheme', theme: 'light'}");
  });
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

TEST_F(ShellWindowsTest, AboutIsOneWindowWithTheVersionFollowsTheThemeAndOpensTheSite) {
  runApplication([&] {
    ready();
    GActionGroup* actions = G_ACTION_GROUP(application->gtkApplication());
    g_action_group_activate_action(actions, "about", nullptr);
    // Kept for the whole test, to show later that asking again gives this same window and not a
    // new one.
    AboutWindow* about = application->aboutWindow();
    ASSERT_NE(about, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(about->gtkWindow()); }));
    EXPECT_STREQ(gtk_window_get_title(about->gtkWindow()), "О программе · Бризек");
    EXPECT_EQ(gtk_widget_get_allocated_width(about->content()), 400);
    EXPECT_EQ(gtk_widget_get_allocated_height(about->content()), 298);
    EXPECT_FALSE(gtk_window_get_resizable(about->gtkWindow()));
    AboutInfo info = AboutInfo::standard();
    EXPECT_EQ(gtk_label_get_text(about->versionLabel()), AboutWindow::versionText(info));
    // Whether there is a build number depends on how the tests are built, so the dash is required
    // only when it is missing.
    if (!info.build) {
      EXPECT_TRUE(std::string(gtk_label_get_text(about->versionLabel())).ends_with(" (—)"));
    }
    EXPECT_EQ(pixel(about->content(), 3, 3), Colour::hex(0xE8EAF1));

    // Closing hides it; asking again shows the same one, and only one.
    gtk_window_close(about->gtkWindow());
    EXPECT_TRUE(pumpUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(about->gtkWindow())); }));
    g_action_group_activate_action(actions, "about", nullptr);
    // The second request meets a window that is already showing, the first one a hidden window.
    // Neither may create another.
    g_action_group_activate_action(actions, "about", nullptr);
    EXPECT_EQ(application->aboutWindow(), about);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(about->gtkWindow())));
    int titled = 0;
    for (GtkWindow* shown : shownWindows(GTK_TYPE_WINDOW)) {
      // Other windows, such as the main one, are shown as well, so only those with the About title
      // are counted. Each match adds one.
      titled += std::string_view(gtk_window_get_title(shown)) == AboutWindow::title;
    }
    EXPECT_EQ(titled, 1);

    // The theme reaches its background, text and link at once.
    EXPECT_EQ(send("{command: 'setTheme', theme: 'dark'}"), json::parse(R"({"value":"dark"})"));
    EXPECT_EQ(pixel(about->content(), 3, 3), Colour::hex(0x222538));
    // The list belongs to the label and is not released here. The iterator starts at its first
    // range and is ours to destroy.
    PangoAttrList* attributes = gtk_label_get_attributes(about->websiteLabel());
    PangoAttrIterator* at = pango_attr_list_get_iterator(attributes);
    auto* colour =
        reinterpret_cast<PangoAttrColor*>(pango_attr_iterator_get(at, PANGO_ATTR_FOREGROUND));
    ASSERT_NE(colour, nullptr);
    // Pango keeps 16 bits for each channel. Taking the upper eight gives the value as written in a
    // hex colour, so 0xBEBE becomes 0xBE.
    EXPECT_EQ(colour->color.red >> 8, 0xBE);
    EXPECT_EQ(colour->color.green >> 8, 0xB0);
    EXPECT_EQ(colour->color.blue >> 8, 0xFF);
    pango_attr_iterator_destroy(at);
    send("{command: 'setTheme', theme: 'light'}");

    // The link opens the maker's site.
    ASSERT_TRUE(pumpUntil([&] { return gtk_window_is_active(about->gtkWindow()); }));
    GtkWidget* link = GTK_WIDGET(about->websiteLabel());
    // Clicks are sent to a place on the screen, so the middle of the label is turned into root
    // coordinates.
    auto [rootX, rootY] = rootPoint(link, gtk_widget_get_allocated_width(link) / 2.0,
                                    gtk_widget_get_allocated_height(link) / 2.0);
    input::click(rootX, rootY);
    // The comparison is with a list of exactly one address, so opening the site twice fails as
    // well.
    EXPECT_TRUE(
        pumpUntil([&] { return workspace->urls == std::vector<std::string>{info.website}; }));
  });
  // The preference belongs to the whole process and must be light for the next test, whatever
  // happened in this one.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
}

}  // namespace
}  // namespace brisek::test
