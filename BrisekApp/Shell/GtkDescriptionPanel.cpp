#include "BrisekApp/Shell/GtkDescriptionPanel.h"

#include <algorithm>
#include <cmath>

#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

/// The header's top strip that holds the own buttons.
constexpr int controlsHeight = 32;
/// Insets, in pixels, of the card in the content, of the inner card in the card, and of the
/// scrolling view in the inner card: top, leading, trailing, bottom.
constexpr std::array<int, 4> cardInsets{18, 19, 19, 22};
constexpr std::array<int, 4> innerInsets{8, 8, 8, 10};
constexpr std::array<int, 4> scrollerInsets{3, 2, 2, 3};
constexpr double cardRadius = 20;
constexpr double innerRadius = 14;
/// The card's shadow: black at this opacity, blurred over this many pixels, moved down.
constexpr double shadowOpacity = 0.32;
constexpr int shadowBlur = 11;
constexpr double shadowOffset = 7;
/// Paragraph spacing: the base style's, and a list item's.
constexpr int lineSpacing = 4;
constexpr int paragraphSpacing = 7;
constexpr int itemSpacing = 3;
constexpr int headingSpaceBefore = 6;

/// The text view draws no background of its own: the inner card shows through. Its own font,
/// which an empty last line takes its height from, is the text's size.
constexpr const char* textStyle =
    "textview, textview text, scrolledwindow { background-color: transparent; }"
    " textview { font-size: 15px; }";

void roundedRect(cairo_t* cairo, double x, double y, double width, double height, double radius) {
  radius = std::min({radius, width / 2, height / 2});
  if (radius <= 0) {
    cairo_rectangle(cairo, x, y, width, height);
    return;
  }
  cairo_new_sub_path(cairo);
  cairo_arc(cairo, x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cairo, x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cairo_arc(cairo, x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cairo, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cairo);
}

/// Fills the rounded rectangle with a three-colour gradient running from near its top-left
/// corner to near its bottom-right one, the first colour giving way to the second within the
/// first fifth.
void fillGradient(cairo_t* cairo, const GdkRectangle& frame, const std::array<Colour, 3>& colours,
                  double radius) {
  cairo_pattern_t* pattern = cairo_pattern_create_linear(
      frame.x + 0.12 * frame.width, frame.y, frame.x + 0.88 * frame.width, frame.y + frame.height);
  const double stops[3] = {0, 0.19, 1};
  for (int i = 0; i < 3; ++i) {
    cairo_pattern_add_color_stop_rgb(pattern, stops[i], colours[i].red, colours[i].green,
                                     colours[i].blue);
  }
  roundedRect(cairo, frame.x, frame.y, frame.width, frame.height, radius);
  cairo_set_source(cairo, pattern);
  cairo_fill(cairo);
  cairo_pattern_destroy(pattern);
}

std::array<Colour, 3> hexes(const std::array<std::uint32_t, 3>& values) {
  return {Colour::hex(values[0]), Colour::hex(values[1]), Colour::hex(values[2])};
}

/// The frame of `widget` in `ancestor`'s coordinates.
GdkRectangle frameIn(GtkWidget* widget, GtkWidget* ancestor) {
  GdkRectangle frame{0, 0, gtk_widget_get_allocated_width(widget),
                     gtk_widget_get_allocated_height(widget)};
  gtk_widget_translate_coordinates(widget, ancestor, 0, 0, &frame.x, &frame.y);
  return frame;
}

void setMargins(GtkWidget* widget, const std::array<int, 4>& insets) {
  gtk_widget_set_margin_top(widget, insets[0]);
  gtk_widget_set_margin_start(widget, insets[1]);
  gtk_widget_set_margin_end(widget, insets[2]);
  gtk_widget_set_margin_bottom(widget, insets[3]);
}

GtkWidget* headerLabel(const char* text, double size, const Colour& colour) {
  GtkWidget* label = gtk_label_new(text);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes,
                         pango_attr_size_new_absolute(static_cast<int>(size * PANGO_SCALE)));
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
  auto channel = [](double value) { return static_cast<guint16>(std::lround(value * 65535)); };
  pango_attr_list_insert(
      attributes,
      pango_attr_foreground_new(channel(colour.red), channel(colour.green), channel(colour.blue)));
  gtk_label_set_attributes(GTK_LABEL(label), attributes);
  pango_attr_list_unref(attributes);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

GdkRGBA rgba(const Colour& colour) {
  return GdkRGBA{colour.red, colour.green, colour.blue, colour.alpha};
}

}  // namespace

// ---- Rules
// ---------------------------------------------------------------------------------------

GtkDescriptionPanel::Surfaces GtkDescriptionPanel::surfaces(AppTheme theme) {
  if (theme == AppTheme::dark) {
    return Surfaces{Colour::hex(0x222538),
                    hexes({0x515670, 0x383C54, 0x24273B}),
                    hexes({0x24273A, 0x2D3046, 0x24263A}),
                    Colour::hex(0x52566F),
                    Colour::hex(0xEBEDF8),
                    AppTheme::dark};
  }
  return Surfaces{Colour::hex(0xE8EAF1),
                  hexes({0xFFFFFF, 0xEFF0F8, 0xC0C4D7}),
                  hexes({0xE2E4EF, 0xF5F6FB, 0xEAECF5}),
                  Colour::hex(0xC9CCDA),
                  Colour::hex(0x212236),
                  AppTheme::light};
}

int GtkDescriptionPanel::panelWidth(std::string_view body, double visibleWidth) {
  int preferred = text::graphemeCount(body) > wideThreshold ? wideWidth : narrowWidth;
  double width = std::min<double>(preferred, std::max<double>(visibleWidth - 30, minimumWidth));
  return static_cast<int>(std::floor(width));
}

int GtkDescriptionPanel::panelHeight(double desired, double visibleHeight) {
  double floor = minimumHeight;
  double height = std::min(std::max(floor, desired), std::max(floor, visibleHeight - 32));
  return static_cast<int>(std::ceil(height));
}

GtkDescriptionPanel::Rect GtkDescriptionPanel::placement(const Rect& visible,
                                                         const std::optional<Rect>& anchor,
                                                         double width, double height) {
  Rect area = visible;
  if (anchor) {
    double left = std::max(anchor->x, visible.x);
    double top = std::max(anchor->y, visible.y);
    double right = std::min(anchor->x + anchor->width, visible.x + visible.width);
    double bottom = std::min(anchor->y + anchor->height, visible.y + visible.height);
    if (right > left && bottom > top) area = Rect{left, top, right - left, bottom - top};
  }
  double minX = visible.x, maxX = visible.x + visible.width;
  double minY = visible.y, maxY = visible.y + visible.height;
  double x =
      std::min(std::max(minX, maxX - width), std::max(minX, area.x + area.width / 2 - width / 2));
  // Kept inside the area; a panel taller than the area has its bottom edge on the area's.
  double centredTop = area.y + area.height / 2 - height / 2;
  double y = std::max(std::min(maxY - height, minY), std::min(maxY - height, centredTop));
  return Rect{x, y, width, height};
}

// ---- The panel
// -----------------------------------------------------------------------------------

GtkDescriptionPanel::GtkDescriptionPanel(const DescriptionContent& content, GtkWindow* source)
    : window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      source_(source),
      surfaces_(surfaces(AppTheme::light)) {
  g_object_ref_sink(window_);
  if (source_ != nullptr) g_object_weak_ref(G_OBJECT(source_), onSourceGone, this);
  char* systemName = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &systemName, nullptr);
  systemFont_ = pango_font_description_from_string(systemName != nullptr ? systemName : "Sans");
  g_free(systemName);
  // Only the family is the system's: sizes and weights are the panel's own.
  pango_font_description_unset_fields(
      systemFont_,
      PangoFontMask(PANGO_FONT_MASK_STYLE | PANGO_FONT_MASK_VARIANT | PANGO_FONT_MASK_WEIGHT |
                    PANGO_FONT_MASK_STRETCH | PANGO_FONT_MASK_SIZE | PANGO_FONT_MASK_GRAVITY));
  build(content);
  size(content.body);
}

GtkDescriptionPanel::~GtkDescriptionPanel() {
  if (source_ != nullptr) g_object_weak_unref(G_OBJECT(source_), onSourceGone, this);
  if (insetIdle_ != 0) g_source_remove(insetIdle_);
  g_signal_handlers_disconnect_by_data(text_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(scroller_, this);
  // The text goes first, at once: a view let go of a buffer full of tag toggles walks each
  // tag's toggles in turn.
  gtk_text_buffer_set_text(buffer_, "", 0);
  g_object_unref(buffer_);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  if (measuring_ != nullptr) g_object_unref(measuring_);
  for (auto& [key, font] : fonts_) pango_font_description_free(font);
  pango_font_description_free(systemFont_);
}

void GtkDescriptionPanel::onSourceGone(gpointer data, GObject*) {
  static_cast<GtkDescriptionPanel*>(data)->source_ = nullptr;
}

void GtkDescriptionPanel::build(const DescriptionContent& content) {
  std::string title = titlePrefix + content.title;
  gtk_window_set_title(window_, title.c_str());
  if (source_ != nullptr) {
    gtk_window_set_transient_for(window_, source_);
    // One of the application's windows: its shortcuts act on it and the window list names it.
    if (GtkApplication* application = gtk_window_get_application(source_)) {
      gtk_window_set_application(window_, application);
    }
  }
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NORMAL);
  // No system title bar: the header reaches the top edge, with the own buttons over it.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_window_set_titlebar(window_, titlebar);
  // The window itself keeps the dark appearance, whatever the theme; its surfaces follow the
  // theme through their own colours.
  WindowPalette::setAppearance(GTK_WIDGET(window_), AppTheme::dark);

  content_ = gtk_overlay_new();
  gtk_widget_set_size_request(content_, minimumWidth, minimumHeight);
  gtk_widget_set_app_paintable(content_, TRUE);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(content_), column);

  header_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* captionLabel = headerLabel(caption, 10, WindowPalette::headerMuted);
  gtk_widget_set_margin_top(captionLabel, 37);
  gtk_widget_set_margin_start(captionLabel, 24);
  gtk_widget_set_margin_end(captionLabel, 24);
  title_ = headerLabel(content.title.c_str(), 23, WindowPalette::headerText);
  gtk_label_set_line_wrap(GTK_LABEL(title_), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(title_), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_lines(GTK_LABEL(title_), 2);
  gtk_label_set_ellipsize(GTK_LABEL(title_), PANGO_ELLIPSIZE_END);
  gtk_widget_set_tooltip_text(title_, content.title.c_str());
  gtk_widget_set_margin_top(title_, 6);
  gtk_widget_set_margin_start(title_, 24);
  gtk_widget_set_margin_end(title_, 24);
  gtk_widget_set_margin_bottom(title_, 16);
  gtk_box_pack_start(GTK_BOX(header_), captionLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(header_), title_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), header_, FALSE, FALSE, 0);

  card_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  setMargins(card_, cardInsets);
  inner_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  setMargins(inner_, innerInsets);
  scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  setMargins(scroller_, scrollerInsets);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  // A scroller that takes its own room, shown only while the text is taller than the view.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller_), FALSE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller_), GTK_SHADOW_NONE);
  gtk_box_pack_start(GTK_BOX(inner_), scroller_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(card_), inner_, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(column), card_, TRUE, TRUE, 0);

  text_ = gtk_text_view_new();
  // Styled before anything reads its font.
  GtkCssProvider* style = gtk_css_provider_new();
  gtk_css_provider_load_from_data(style, textStyle, -1, nullptr);
  for (GtkWidget* widget : {text_, scroller_}) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(style);
  GtkTextView* view = textView();
  gtk_text_view_set_editable(view, FALSE);
  gtk_text_view_set_cursor_visible(view, FALSE);
  gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(view, insetX);
  gtk_text_view_set_right_margin(view, insetX);
  gtk_text_view_set_top_margin(view, insetY);
  // The bottom inset waits until the view has measured the whole text (`onFirstDraw`). Lines the
  // view has not measured yet count as no height, so a bottom inset below the measured part puts
  // the end of the scrolling area past the last measured line; the view's first frame draws its
  // cached area down to that end and lays out every unmeasured line of a long text on the way.
  gtk_text_view_set_bottom_margin(view, 0);
  // The base paragraph style.
  gtk_text_view_set_pixels_inside_wrap(view, lineSpacing);
  gtk_text_view_set_pixels_below_lines(view, paragraphSpacing);
  if (AtkObject* accessible = gtk_widget_get_accessible(text_)) {
    atk_object_set_name(accessible, accessibleName);
  }
  gtk_container_add(GTK_CONTAINER(scroller_), text_);

  // The text is filled in before the view shows it: a buffer without a view takes its tags
  // without laying anything out again for each. The whole text's font and colour come first,
  // below every other tag.
  buffer_ = gtk_text_buffer_new(nullptr);
  PangoFontDescription* base = font(Font{static_cast<int>(textSize), false, false});
  ink_ = gtk_text_buffer_create_tag(buffer_, nullptr, "font-desc", base, nullptr);
  if (content.format && !content.format->empty()) {
    describe(*content.format);
  } else {
    describePlain(content.body);
  }
  gtk_text_view_set_buffer(view, buffer_);
  gtk_container_add(GTK_CONTAINER(window_), content_);
  gtk_widget_show_all(content_);
  gtk_window_set_focus(window_, text_);

  controls_.install(window_, GTK_OVERLAY(content_));
  controls_.place(controlsHeight);
  controls_.trackPresses();

  g_signal_connect(content_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(scroller_, "draw", G_CALLBACK(onClipScroller), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
  g_signal_connect(window_, "button-press-event", G_CALLBACK(onButtonPress), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
  g_signal_connect_after(text_, "draw", G_CALLBACK(onFirstDraw), this);

  // The header keeps its colours; everything else is painted for the current theme.
  applyTheme(content.theme);
}

// ---- The text
// --------------------------------------------------------------------------------------

PangoFontDescription* GtkDescriptionPanel::font(const Font& wanted) {
  auto key = std::make_tuple(wanted.size, wanted.semibold, wanted.italic);
  auto found = fonts_.find(key);
  if (found != fonts_.end()) return found->second;
  PangoFontDescription* made = pango_font_description_copy(systemFont_);
  pango_font_description_set_absolute_size(made, wanted.size * PANGO_SCALE);
  pango_font_description_set_weight(made,
                                    wanted.semibold ? PANGO_WEIGHT_SEMIBOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(made, wanted.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  fonts_.emplace(key, made);
  return made;
}

GtkTextTag* GtkDescriptionPanel::runTag(const Font& wanted, bool underline, bool strike) {
  auto key = std::make_tuple(wanted.size, wanted.semibold, wanted.italic, underline, strike);
  auto found = runTags_.find(key);
  if (found != runTags_.end()) return found->second;
  GtkTextTag* tag =
      gtk_text_buffer_create_tag(buffer_, nullptr, "font-desc", font(wanted), "underline",
                                 underline ? PANGO_UNDERLINE_SINGLE : PANGO_UNDERLINE_NONE,
                                 "strikethrough", strike ? TRUE : FALSE, nullptr);
  runTags_.emplace(key, tag);
  return tag;
}

GtkTextTag* GtkDescriptionPanel::paragraphTag(const Paragraph& paragraph) {
  auto key = std::make_tuple(paragraph.leftMargin, paragraph.indent, paragraph.tab.value_or(-1),
                             paragraph.above, paragraph.below);
  auto found = paragraphTags_.find(key);
  if (found != paragraphTags_.end()) return found->second;
  GtkTextTag* tag = gtk_text_buffer_create_tag(
      buffer_, nullptr, "left-margin", paragraph.leftMargin, "indent", paragraph.indent,
      "pixels-above-lines", paragraph.above, "pixels-below-lines", paragraph.below, nullptr);
  if (paragraph.tab) {
    // Tab stops count from the paragraph's left margin.
    PangoTabArray* tabs =
        pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT, *paragraph.tab);
    g_object_set(tag, "tabs", tabs, nullptr);
    pango_tab_array_free(tabs);
  }
  paragraphTags_.emplace(key, tag);
  return tag;
}

double GtkDescriptionPanel::markerWidth(const std::string& marker, int size) {
  // A marker's width is the sum of its characters' advances: markers are a bullet or an
  // ordinal's digits and a full stop, between which fonts keep no kerning, and each character
  // is measured once rather than each of thousands of ordinals.
  double width = 0;
  for (const char* at = marker.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
    std::string character(at, g_utf8_next_char(at) - at);
    auto [found, added] = markerWidths_.try_emplace({character, size}, 0);
    if (added) {
      if (measuring_ == nullptr) measuring_ = gtk_widget_create_pango_layout(text_, nullptr);
      pango_layout_set_font_description(measuring_, font(Font{size, false, false}));
      pango_layout_set_text(measuring_, character.data(), static_cast<int>(character.size()));
      PangoRectangle logical;
      pango_layout_get_extents(measuring_, nullptr, &logical);
      found->second = static_cast<double>(logical.width) / PANGO_SCALE;
    }
    width += found->second;
  }
  return width;
}

void GtkDescriptionPanel::describe(const std::vector<DescriptionBlock>& blocks) {
  auto sizeOf = [](const DescriptionBlock& block) {
    return static_cast<int>(block.kind == DescriptionBlock::Kind::heading ? headingSize : textSize);
  };
  // The whole text is inserted at once with the base tag (the text's font and ink), and then
  // only what differs from it is tagged, each tag over the longest stretch it covers: a buffer
  // takes one long insertion and a few thousand tags much faster than a piece at a time.
  struct Stretch {
    int start;
    int end;
    GtkTextTag* tag;
  };
  std::vector<Stretch> stretches;
  auto cover = [&](int start, int end, GtkTextTag* tag) {
    if (tag == nullptr || start == end) return;
    for (auto at = stretches.rbegin(); at != stretches.rend() && at->end >= start; ++at) {
      if (at->tag == tag && at->end == start) {
        at->end = end;
        return;
      }
    }
    stretches.push_back({start, end, tag});
  };
  const Font base{static_cast<int>(textSize), false, false};
  const Paragraph plain;
  std::string text;
  int offset = 0;
  auto append = [&](std::string_view piece) {
    text += piece;
    offset += static_cast<int>(g_utf8_strlen(piece.data(), static_cast<gssize>(piece.size())));
  };
  paragraphs_.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DescriptionBlock& block = blocks[i];
    bool heading = block.kind == DescriptionBlock::Kind::heading;
    Font regular{sizeOf(block), false, false};
    Paragraph paragraph;
    paragraph.font = font(regular);
    paragraph.above = heading && i > 0 ? headingSpaceBefore : 0;
    paragraph.below = paragraphSpacing;
    int start = offset;
    if (auto marker = block.marker()) {
      // A hanging indent: the marker at the depth's indent, the text and its wrapped lines at
      // one tab stop beyond it.
      double first =
          18.0 * static_cast<double>(std::clamp<std::int64_t>(block.depth, 0, deepestIndent)) + 7;
      double step = std::max(markerWidth(*marker, regular.size) + 8, 20.0);
      paragraph.leftMargin = insetX + static_cast<int>(std::lround(first));
      int tab = static_cast<int>(std::lround(step));
      paragraph.indent = -tab;
      paragraph.tab = tab;
      paragraph.below = itemSpacing;
      std::string lead = *marker + "\t";
      int from = offset;
      append(lead);
      if (regular.size != base.size) cover(from, offset, runTag(regular, false, false));
      paragraph.spans.push_back({0, static_cast<unsigned>(lead.size()), font(regular)});
      paragraph.text = std::move(lead);
    }
    for (const DescriptionBlock::Run& run : block.runs) {
      Font styled{regular.size, heading || run.isBold(), run.isItalic()};
      bool asBase = styled.size == base.size && !styled.semibold && !styled.italic &&
                    !run.isUnderlined() && !run.isStruckThrough();
      int from = offset;
      append(run.text);
      if (!asBase) {
        cover(from, offset, runTag(styled, run.isUnderlined(), run.isStruckThrough()));
      }
      auto byte = static_cast<unsigned>(paragraph.text.size());
      paragraph.text += run.text;
      paragraph.spans.push_back({byte, static_cast<unsigned>(paragraph.text.size()), font(styled)});
    }
    if (i + 1 < blocks.size()) append("\n");
    bool asPlain = paragraph.leftMargin == plain.leftMargin && paragraph.indent == plain.indent &&
                   !paragraph.tab && paragraph.above == plain.above &&
                   paragraph.below == plain.below;
    if (!asPlain) cover(start, offset, paragraphTag(paragraph));
    // An empty block still has its font's height.
    if (block.runs.empty() && !paragraph.tab && regular.size != base.size) {
      cover(start, offset, runTag(regular, false, false));
    }
    paragraphs_.push_back(std::move(paragraph));
  }

  GtkTextBuffer* buffer = buffer_;
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert_with_tags(buffer, &end, text.data(), static_cast<int>(text.size()), ink_,
                                   nullptr);
  for (const Stretch& stretch : stretches) {
    GtkTextIter from, to;
    gtk_text_buffer_get_iter_at_offset(buffer, &from, stretch.start);
    gtk_text_buffer_get_iter_at_offset(buffer, &to, stretch.end);
    gtk_text_buffer_apply_tag(buffer, stretch.tag, &from, &to);
  }
}

void GtkDescriptionPanel::describePlain(const std::string& body) {
  GtkTextBuffer* buffer = buffer_;
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_insert_with_tags(buffer, &end, body.data(), static_cast<int>(body.size()), ink_,
                                   nullptr);
  PangoFontDescription* base = font(Font{static_cast<int>(textSize), false, false});
  std::size_t at = 0;
  while (true) {
    std::size_t next = body.find('\n', at);
    Paragraph paragraph;
    paragraph.font = base;
    paragraph.text = body.substr(at, next == std::string::npos ? std::string::npos : next - at);
    paragraph.spans.push_back({0, static_cast<unsigned>(paragraph.text.size()), base});
    paragraphs_.push_back(std::move(paragraph));
    if (next == std::string::npos) break;
    at = next + 1;
  }
}

double GtkDescriptionPanel::naturalHeight(double width, double limit) {
  if (width <= 2 * insetX) return 0;
  if (width == layoutWidth_ && (limit <= layoutLimit_ || textHeight_ <= layoutLimit_)) {
    return textHeight_;
  }
  layoutWidth_ = width;
  layoutLimit_ = limit;
  // Each paragraph as the view lays it out: its margins, hanging indent and tab stop, its fonts,
  // and the spacing between its wrapped lines and around it.
  PangoLayout* layout = gtk_widget_create_pango_layout(text_, nullptr);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_spacing(layout, lineSpacing * PANGO_SCALE);
  double height = 2 * insetY;
  for (const Paragraph& paragraph : paragraphs_) {
    double available = width - paragraph.leftMargin - insetX;
    pango_layout_set_width(layout, static_cast<int>(std::max(available, 1.0) * PANGO_SCALE));
    pango_layout_set_indent(layout, paragraph.indent * PANGO_SCALE);
    PangoTabArray* tabs = nullptr;
    if (paragraph.tab) {
      tabs = pango_tab_array_new_with_positions(1, TRUE, PANGO_TAB_LEFT, *paragraph.tab);
    }
    pango_layout_set_tabs(layout, tabs);
    if (tabs != nullptr) pango_tab_array_free(tabs);
    PangoAttrList* attributes = pango_attr_list_new();
    for (const Paragraph::Span& span : paragraph.spans) {
      PangoAttribute* attribute = pango_attr_font_desc_new(span.font);
      attribute->start_index = span.start;
      attribute->end_index = span.end;
      pango_attr_list_insert(attributes, attribute);
    }
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    // An empty paragraph has the line height of its block's font.
    pango_layout_set_font_description(layout, paragraph.font);
    pango_layout_set_text(layout, paragraph.text.data(), static_cast<int>(paragraph.text.size()));
    int lines = 0;
    pango_layout_get_pixel_size(layout, nullptr, &lines);
    height += paragraph.above + lines + paragraph.below;
    // Nothing taller than the limit is shown without scrolling.
    if (height > limit) break;
  }
  g_object_unref(layout);
  textHeight_ = std::ceil(height);
  return textHeight_;
}

// ---- Size and place
// ------------------------------------------------------------------------------

void GtkDescriptionPanel::size(const std::string& body) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = nullptr;
  std::optional<Rect> anchor;
  if (source_ != nullptr) {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(source_))) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
      if (gtk_widget_get_visible(GTK_WIDGET(source_))) {
        int x = 0, y = 0, w = 0, h = 0;
        gtk_window_get_position(source_, &x, &y);
        gtk_window_get_size(source_, &w, &h);
        anchor = Rect{double(x), double(y), double(w), double(h)};
      }
    }
  }
  if (monitor == nullptr && display != nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  Rect visible{0, 0, 900, 760};
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    visible = Rect{double(area.x), double(area.y), double(area.width), double(area.height)};
  }

  int width = panelWidth(body, visible.width);
  // What surrounds the text: the header at this width and the card's insets.
  int headerHeight = 0;
  gtk_widget_get_preferred_height_for_width(header_, width, nullptr, &headerHeight);
  int chrome = headerHeight + cardInsets[0] + cardInsets[3] + innerInsets[0] + innerInsets[3] +
               scrollerInsets[0] + scrollerInsets[3];
  double textWidth = width - cardInsets[1] - cardInsets[2] - innerInsets[1] - innerInsets[2] -
                     scrollerInsets[1] - scrollerInsets[2];
  double tallest = std::max<double>(minimumHeight, visible.height - 32);
  int height = panelHeight(chrome + naturalHeight(textWidth, tallest - chrome), visible.height);
  gtk_window_set_default_size(window_, width, height);
  Rect frame = placement(visible, anchor, width, height);
  gtk_window_move(window_, static_cast<int>(std::lround(frame.x)),
                  static_cast<int>(std::lround(frame.y)));
}

// ---- Behaviour
// -----------------------------------------------------------------------------------

void GtkDescriptionPanel::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
  controls_.setIntegrated(true);
}

void GtkDescriptionPanel::close() {
  gtk_widget_hide(GTK_WIDGET(window_));
  if (source_ != nullptr) gtk_window_present(source_);
}

void GtkDescriptionPanel::applyTheme(AppTheme theme) {
  surfaces_ = surfaces(theme);
  WindowPalette::setAppearance(scroller_, surfaces_.scroller);
  GdkRGBA ink = rgba(surfaces_.text);
  g_object_set(ink_, "foreground-rgba", &ink, nullptr);
  gtk_widget_queue_draw(content_);
}

gboolean GtkDescriptionPanel::onDraw(GtkWidget* content, cairo_t* cairo, gpointer data) {
  auto* self = static_cast<GtkDescriptionPanel*>(data);
  const Surfaces& s = self->surfaces_;
  s.content.use(cairo);
  cairo_paint(cairo);
  fillGradient(cairo, frameIn(self->header_, content), hexes(headerGradient), 0);

  GdkRectangle card = frameIn(self->card_, content);
  // The card's shadow: layers growing outwards, each a little lighter, under a card moved down.
  for (int i = shadowBlur; i >= 1; --i) {
    double grow = i - shadowBlur / 2.0;
    cairo_set_source_rgba(cairo, 0, 0, 0, shadowOpacity / shadowBlur);
    roundedRect(cairo, card.x - grow, card.y + shadowOffset - grow, card.width + 2 * grow,
                card.height + 2 * grow, cardRadius + std::max(grow, 0.0));
    cairo_fill(cairo);
  }
  fillGradient(cairo, card, s.card, cardRadius);

  GdkRectangle inner = frameIn(self->inner_, content);
  fillGradient(cairo, inner, s.inner, innerRadius);
  roundedRect(cairo, inner.x + 0.5, inner.y + 0.5, inner.width - 1, inner.height - 1,
              innerRadius - 0.5);
  s.border.use(cairo);
  cairo_set_line_width(cairo, 1);
  cairo_stroke(cairo);
  return FALSE;
}

gboolean GtkDescriptionPanel::onClipScroller(GtkWidget* scroller, cairo_t* cairo, gpointer data) {
  auto* self = static_cast<GtkDescriptionPanel*>(data);
  // The inner card clips what it holds to its rounded bounds.
  GdkRectangle inner = frameIn(self->inner_, scroller);
  roundedRect(cairo, inner.x, inner.y, inner.width, inner.height, innerRadius);
  cairo_clip(cairo);
  return FALSE;
}

gboolean GtkDescriptionPanel::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<GtkDescriptionPanel*>(data)->close();
  return TRUE;
}

gboolean GtkDescriptionPanel::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkDescriptionPanel*>(data);
  // A press that nothing inside took moves the panel by its background.
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return FALSE;
  gtk_window_begin_move_drag(self->window_, GDK_BUTTON_PRIMARY, static_cast<int>(event->x_root),
                             static_cast<int>(event->y_root), event->time);
  return TRUE;
}

gboolean GtkDescriptionPanel::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing only hides the panel; the controller drops it when it opens the next one.
  static_cast<GtkDescriptionPanel*>(data)->close();
  return TRUE;
}

gboolean GtkDescriptionPanel::onFirstDraw(GtkWidget* text, cairo_t*, gpointer data) {
  auto* self = static_cast<GtkDescriptionPanel*>(data);
  g_signal_handlers_disconnect_by_func(text, reinterpret_cast<gpointer>(onFirstDraw), data);
  // The view measures the rest of its text in idle steps of a higher priority than this one,
  // which therefore runs once the whole text is measured.
  self->insetIdle_ = g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) {
        auto* self = static_cast<GtkDescriptionPanel*>(data);
        self->insetIdle_ = 0;
        gtk_text_view_set_bottom_margin(self->textView(), insetY);
        return G_SOURCE_REMOVE;
      },
      self, nullptr);
  return FALSE;
}

void GtkDescriptionPanel::onActive(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkDescriptionPanel*>(data);
  if (gtk_window_is_active(self->window_)) self->controls_.setIntegrated(true);
  self->controls_.redraw();
}

}  // namespace brisek
