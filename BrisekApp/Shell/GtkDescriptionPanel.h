#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "BrisekApp/Services/Services.h"
#include "BrisekApp/Shell/WindowControls.h"
#include "BrisekApp/Shell/WindowPalette.h"

namespace brisek {

/// A card's full description in a window of its own over the main window: a dark header with
/// the caption "ПОЛНОЕ ОПИСАНИЕ" and the card's title, and under it a raised card holding a
/// scrolling, selectable, read-only text. The card's formatting, when it has at least one block,
/// is rendered with headings, bullet and numbered items indented by depth, and bold, italic,
/// underlined and struck-through runs; otherwise the plain text is shown.
///
/// The panel is sized to its text within the visible area of the main window's monitor, centred
/// over the main window and kept inside that area (on X11; a Wayland compositor places windows
/// itself and ignores the position). Its surfaces follow the theme through `applyTheme`; the
/// header stays the same in both. Escape and its own close button close it, which hides it and
/// gives the main window back the focus; it is destroyed only with the object.
///
/// Main thread only, once GTK is initialised. The source window may go away first.
class GtkDescriptionPanel : public DescriptionPanel {
 public:
  /// The panel's title prefix, the header's caption and the text's accessible name.
  static constexpr const char* titlePrefix = "Описание · ";
  static constexpr const char* caption = "ПОЛНОЕ ОПИСАНИЕ";
  static constexpr const char* accessibleName = "Полное описание";
  /// Bodies longer than this many user-perceived characters get the wide panel.
  static constexpr std::size_t wideThreshold = 900;
  static constexpr int narrowWidth = 600;
  static constexpr int wideWidth = 760;
  static constexpr int minimumWidth = 360;
  static constexpr int minimumHeight = 220;
  /// The text's insets inside its scrolling view.
  static constexpr int insetX = 18;
  static constexpr int insetY = 13;
  /// Fonts, in pixels.
  static constexpr double textSize = 15;
  static constexpr double headingSize = 17;
  /// The most depth a list item is indented for.
  static constexpr std::int64_t deepestIndent = 8;

  /// A rectangle in the screen's pixels, y downwards.
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
  };

  /// The colours of the surfaces that follow the theme.
  struct Surfaces {
    Colour content;
    std::array<Colour, 3> card;
    std::array<Colour, 3> inner;
    Colour border;
    Colour text;
    /// The appearance of the scrolling view.
    AppTheme scroller = AppTheme::light;
    friend bool operator==(const Surfaces&, const Surfaces&) = default;
  };
  static Surfaces surfaces(AppTheme theme);
  /// The header's gradient, the same in both themes.
  static constexpr std::array<std::uint32_t, 3> headerGradient{0x34374F, 0x1C1E30, 0x17192A};

  /// The panel's width for `body` on a monitor whose visible area is `visibleWidth` wide.
  static int panelWidth(std::string_view body, double visibleWidth);
  /// The panel's height when its text wants `desired` in all, on a visible area that high.
  static int panelHeight(double desired, double visibleHeight);
  /// Where a panel of that size goes: centred on `anchor` (the source window's frame, or
  /// nothing), kept inside `visible`; one larger than `visible` sits at its left and bottom edges.
  static Rect placement(const Rect& visible, const std::optional<Rect>& anchor, double width,
                        double height);

  /// Builds the panel for `content`, sized and placed over `source` (may be null), not shown.
  GtkDescriptionPanel(const DescriptionContent& content, GtkWindow* source);
  ~GtkDescriptionPanel() override;
  GtkDescriptionPanel(const GtkDescriptionPanel&) = delete;
  GtkDescriptionPanel& operator=(const GtkDescriptionPanel&) = delete;

  // DescriptionPanel
  void show() override;
  void applyTheme(AppTheme theme) override;
  void close() override;

  /// The height the text takes at a view width of `width` with its insets, measured once per
  /// width; measuring stops once it exceeds `limit`, as nothing taller is shown without
  /// scrolling. 0 for a width not larger than the horizontal insets.
  double naturalHeight(double width, double limit);

  GtkWindow* gtkWindow() const { return window_; }
  GtkTextView* textView() const { return GTK_TEXT_VIEW(text_); }
  GtkWidget* header() const { return header_; }
  GtkWidget* titleLabel() const { return title_; }
  GtkWidget* scroller() const { return scroller_; }
  WindowControls& controls() { return controls_; }
  const Surfaces& painted() const { return surfaces_; }

 private:
  /// One paragraph of the text as the view lays it out, kept to measure it.
  struct Paragraph {
    std::string text;
    /// Byte ranges of the runs, each with its font.
    struct Span {
      unsigned start;
      unsigned end;
      PangoFontDescription* font;
    };
    std::vector<Span> spans;
    /// The block's font, which an empty paragraph takes its height from.
    PangoFontDescription* font = nullptr;
    int leftMargin = insetX;
    int indent = 0;
    std::optional<int> tab;
    int above = 0;
    int below = 7;
  };
  struct Font {
    int size;
    bool semibold;
    bool italic;
  };

  static gboolean onDraw(GtkWidget* widget, cairo_t* cairo, gpointer self);
  static gboolean onClipScroller(GtkWidget* widget, cairo_t* cairo, gpointer self);
  static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean onButtonPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void onActive(GObject* window, GParamSpec* property, gpointer self);
  static gboolean onFirstDraw(GtkWidget* text, cairo_t* cairo, gpointer self);
  static void onSourceGone(gpointer self, GObject* source);

  void build(const DescriptionContent& content);
  /// Fills the buffer with the blocks; `describe` in the order of the blocks.
  void describe(const std::vector<DescriptionBlock>& blocks);
  void describePlain(const std::string& body);
  GtkTextTag* paragraphTag(const Paragraph& paragraph);
  GtkTextTag* runTag(const Font& font, bool underline, bool strike);
  PangoFontDescription* font(const Font& font);
  /// The width of a marker drawn in the regular font of `size`.
  double markerWidth(const std::string& marker, int size);
  void size(const std::string& body);

  GtkWindow* window_;
  GtkWindow* source_;
  GtkWidget* content_;
  GtkWidget* header_;
  GtkWidget* title_;
  GtkWidget* card_;
  GtkWidget* inner_;
  GtkWidget* scroller_;
  GtkWidget* text_;
  GtkTextBuffer* buffer_;
  GtkTextTag* ink_;
  WindowControls controls_;
  Surfaces surfaces_;
  PangoFontDescription* systemFont_;
  std::vector<Paragraph> paragraphs_;
  /// Tags and fonts made once per distinct value.
  std::map<std::tuple<int, int, int, int, int>, GtkTextTag*> paragraphTags_;
  std::map<std::tuple<int, bool, bool, bool, bool>, GtkTextTag*> runTags_;
  std::map<std::tuple<int, bool, bool>, PangoFontDescription*> fonts_;
  /// The advance of each character of the markers, by font size.
  std::map<std::pair<std::string, int>, double> markerWidths_;
  PangoLayout* measuring_ = nullptr;
  /// The width and limit `textHeight_` was measured for.
  double layoutWidth_ = 0;
  double layoutLimit_ = 0;
  double textHeight_ = 0;
  /// The idle step that gives the text its bottom inset, while it is pending.
  guint insetIdle_ = 0;
};

}  // namespace brisek
