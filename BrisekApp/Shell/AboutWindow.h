#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisek {

/// What the About window shows of the program: its version, build number and the maker's site.
struct AboutInfo {
  /// The short version ("0.1.0") and the build number; either may be missing.
  std::optional<std::string> version;
  std::optional<std::string> build;
  /// The maker's site, shown by its address without the scheme.
  std::string website;

  /// The program's own: the project's version and the build number configured for the build.
  static AboutInfo standard();
};

/// The small fixed-size window of the menu item "Об «Бризеке»": the application's icon, name,
/// version, tagline and a link to the maker's site, on the palette's paper with its ink and
/// indigo, which follow the theme at once. It is made once and kept: closing it only hides it.
///
/// Main thread only, once GTK is initialised. The object owns its GTK window.
class AboutWindow {
 public:
  static constexpr int width = 400;
  static constexpr int height = 298;
  static constexpr const char* title = "О программе · Бризек";
  static constexpr const char* tagline = "Бесплатная медиатека для macOS";

  /// "Версия " SHORT " (" BUILD ")", each missing part shown as "—".
  static std::string versionText(const AboutInfo& info);

  /// Makes the hidden window; `openLink` opens the site when its link is clicked.
  AboutWindow(const AboutInfo& info, std::function<void(const std::string&)> openLink);
  ~AboutWindow();
  AboutWindow(const AboutWindow&) = delete;
  AboutWindow& operator=(const AboutWindow&) = delete;

  /// Shows the window, raises it and gives it the focus.
  void present();

  GtkWindow* gtkWindow() const { return window_; }
  GtkLabel* versionLabel() const { return GTK_LABEL(version_); }
  GtkLabel* websiteLabel() const { return GTK_LABEL(website_); }
  GtkWidget* content() const { return content_; }

 private:
  /// Every text with its font, repainted for the appearance.
  struct Text {
    GtkWidget* label;
    double size;
    PangoWeight weight;
    bool tabularDigits;
    bool link;
  };

  static gboolean onDraw(GtkWidget* widget, cairo_t* cairo, gpointer self);
  static gboolean onDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean onLinkPress(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static void onThemeChanged(GObject* settings, GParamSpec* property, gpointer self);
  GtkWidget* addText(GtkWidget* box, const std::string& text, Text style);
  /// Gives the texts the ink and the link the indigo of the current appearance.
  void paintTexts();

  GtkWindow* window_;
  GtkWidget* content_;
  GtkWidget* version_;
  GtkWidget* website_;
  std::vector<Text> texts_;
  std::string site_;
  std::function<void(const std::string&)> openLink_;
};

}  // namespace brisek
