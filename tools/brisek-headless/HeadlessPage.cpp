/*
 * Turns what the controller asks of the page, window and desktop into JSON lines. The lines are
 * assembled as text: keys and strings pass through the JSON escaper, ready JSON is inserted as it
 * stands, and writeLine sends the result out. Nothing is really opened or displayed, yet desktop
 * requests are answered as successful.
 */
#include "HeadlessPage.h"

#include <glib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "BrisekApp/Services/MainContextCall.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/JsonWriter.h"

namespace brisek::tool {

// Flushing each line lets a program reading through a pipe see it at once, as stdout is otherwise
// buffered there.
void writeLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

namespace {

// Returns an object with one member and no closing brace, so that callers can append more members;
// each caller must add the "}" itself.
std::string object(std::string_view key, std::string_view text) {
  std::string out = "{";
  json::Writer::appendEscaped(out, key);
  out += ":";
  json::Writer::appendEscaped(out, text);
  return out;
}

}  // namespace

void HeadlessPage::reply(std::size_t line, const PageReply& reply) {
  std::string out = "{\"line\":" + std::to_string(line);
  // A value is already JSON text and must not be escaped again. An error without text becomes an
  // empty string.
  if (reply.value) {
    out += ",\"value\":" + reply.value->json;
  } else {
    out += ",\"error\":";
    json::Writer::appendEscaped(out, reply.error.value_or(""));
  }
  out += "}";
  writeLine(out);
}

void HeadlessPage::refuse(std::size_t line, std::string_view text) {
  std::string out = "{\"line\":" + std::to_string(line) + ",\"error\":";
  json::Writer::appendEscaped(out, text);
  out += "}";
  writeLine(out);
}

void HeadlessPage::evaluate(std::string_view script) {
  // The hooks are "window." NAME "?.(" ARGUMENTS ")"; anything else is shown whole.
  constexpr std::string_view prefix = "window.";
  std::size_t call = script.find("?.(");
  // An empty script fails the prefix test first, so back() is not reached for it.
  if (script.substr(0, prefix.size()) != prefix || call == std::string_view::npos ||
      script.back() != ')') {
    writeLine(object("script", script) + "}");
    return;
  }
  std::string_view name = script.substr(prefix.size(), call - prefix.size());
  // The 4 stands for "?.(" and the final ")". In "window.brisekDidChange?.(1)", 27 characters
  // long, the call is at 22, so the arguments start at 25 and have length 27 - 22 - 4 = 1.
  std::string_view arguments = script.substr(call + 3, script.size() - call - 4);
  std::string out = object("hook", name);
  if (!arguments.empty()) {
    out += ",\"arguments\":";
    json::Writer::appendEscaped(out, arguments);
  }
  writeLine(out + "}");
}

void HeadlessWindow::updateChrome(const ChromeRect& drag, double headerHeight) {
  json::Value line{
      {"chrome", {{"x", drag.x}, {"y", drag.y}, {"width", drag.width}, {"height", drag.height}}},
      {"header", headerHeight}};
  writeLine(line.dump());
}

void HeadlessShell::showAlert(const Alert& alert) {
  std::string out = object("alert", alert.message) + ",\"informative\":";
  json::Writer::appendEscaped(out, alert.informative);
  writeLine(out + "}");
}

namespace {

/// A description panel as lines of output.
class HeadlessDescriptionPanel : public DescriptionPanel {
 public:
  // The panel keeps its own content because the theme and close lines repeat the title later.
  explicit HeadlessDescriptionPanel(DescriptionContent content) : content_(std::move(content)) {}

  void show() override {
    std::string out = object("descriptionPanel", content_.title) + ",\"body\":";
    json::Writer::appendEscaped(out, content_.body);
    // Content without formatting is reported as 0 blocks.
    std::size_t blocks = content_.format ? content_.format->size() : 0;
    writeLine(out + ",\"blocks\":" + std::to_string(blocks) + "}");
  }
  void applyTheme(AppTheme theme) override {
    std::string out = object("descriptionPanelTheme", json::rawValue(theme)) + ",\"title\":";
    json::Writer::appendEscaped(out, content_.title);
    writeLine(out + "}");
  }
  void close() override { writeLine(object("descriptionPanelClosed", content_.title) + "}"); }

 private:
  DescriptionContent content_;
};

}  // namespace

std::unique_ptr<DescriptionPanel> HeadlessShell::makeDescriptionPanel(
    const DescriptionContent& content) {
  return std::make_unique<HeadlessDescriptionPanel>(content);
}

bool HeadlessWorkspace::openURL(const std::string& url) {
  writeLine(object("openURL", url) + "}");
  return true;
}

void HeadlessWorkspace::openFile(const std::filesystem::path& file,
                                 std::function<void(bool)> done) {
  writeLine(object("openFile", file.native()) + "}");
  // The answer is passed on through the main context that is the calling thread's default; GLib
  // returns null here when that is the global one.
  invokeLater(g_main_context_get_thread_default(), [done = std::move(done)] { done(true); });
}

}  // namespace brisek::tool
