#pragma once

// What brisek-headless shows in place of the window, the web page and the desktop: every reply,
// page hook and desktop action as one JSON line on standard output.
//
//   {"line":N,"value":V}         the request on input line N succeeded with the value V
//   {"line":N,"error":"..."}     it failed, or was refused, with that text
//   {"hook":"brisekDidChange"}   the page hook of that name was evaluated (with "arguments" when
//                                the hook was called with any)
//   {"alert":"...","informative":"..."}   an alert was shown
//   {"openURL":"..."}, {"openFile":"..."} a link or a file was handed to the desktop (answered
//                                as opened)
//   {"chrome":{"x":X,"y":Y,"width":W,"height":H},"header":N}  the window took the page's
//                                header rectangle and height
//   {"descriptionPanel":"TITLE","body":"...","blocks":N}   a description panel was shown with
//                                that text and N blocks of formatting
//   {"descriptionPanelTheme":"dark","title":"TITLE"}       it was repainted for a theme
//   {"descriptionPanelClosed":"TITLE"}                     it was closed
//
// Main thread only; each line is flushed as it is written.

#include <cstddef>
#include <string_view>

#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Services/Services.h"

namespace brisek::tool {

/// Writes one line of output.
void writeLine(std::string_view line);

class HeadlessPage : public PageHost {
 public:
  void reply(std::size_t line, const PageReply& reply);
  /// A line for an input line that could not be taken.
  void refuse(std::size_t line, std::string_view text);
  void evaluate(std::string_view script) override;
};

/// The main window: never a sheet; the page's header geometry is written out.
class HeadlessWindow : public MainWindow {
 public:
  bool hasAttachedSheet() const override { return false; }
  void updateChrome(const ChromeRect& drag, double headerHeight) override;
};

class HeadlessShell : public Shell {
 public:
  void showAlert(const Alert& alert) override;
  void applyTheme(AppTheme) override {}
  std::unique_ptr<DescriptionPanel> makeDescriptionPanel(
      const DescriptionContent& content) override;
};

class HeadlessWorkspace : public Workspace {
 public:
  bool openURL(const std::string& url) override;
  void openFile(const std::filesystem::path& file, std::function<void(bool)> done) override;
};

}  // namespace brisek::tool
