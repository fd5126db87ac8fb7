#pragma once

// Stand-ins for the services that a test cannot use for real (the page, the window, the
// desktop's applications, the clock and the machine's memory). Volumes, panels and defaults have
// forms of their own that tests use as they are (FolderVolumes, ScriptedPanels, MemoryDefaults).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BrisekApp/Services/Services.h"

namespace brisek::test {

class FakePage : public PageHost {
 public:
  void evaluate(std::string_view script) override { scripts.emplace_back(script); }
  std::vector<std::string> scripts;
};

class FakeWindow : public MainWindow {
 public:
  bool hasAttachedSheet() const override { return sheet; }
  void updateChrome(const ChromeRect& drag, double headerHeight) override {
    chrome.emplace_back(drag, headerHeight);
  }
  bool sheet = false;
  std::vector<std::pair<ChromeRect, double>> chrome;
};

class FakeDescriptionPanel : public DescriptionPanel {
 public:
  /// A panel that notes its repaints in `repaints`, and, when given, what happens to it in
  /// `events` as "show TITLE", "close TITLE" and "theme TITLE" lines.
  explicit FakeDescriptionPanel(std::vector<AppTheme>& repaints,
                                std::vector<std::string>* events = nullptr, std::string title = {})
      : repaints_(repaints), events_(events), title_(std::move(title)) {}
  void show() override { note("show "); }
  void applyTheme(AppTheme theme) override {
    repaints_.push_back(theme);
    note("theme ");
  }
  void close() override { note("close "); }

 private:
  void note(const char* what) {
    if (events_ != nullptr) events_->push_back(what + title_);
  }
  std::vector<AppTheme>& repaints_;
  std::vector<std::string>* events_;
  std::string title_;
};

/// The shell: alerts and themes are noted; description panels are fakes noting what happens to
/// them in `panelEvents`, and what each was made with in `descriptions`.
class FakeShell : public Shell {
 public:
  void showAlert(const Alert& alert) override { alerts.push_back(alert); }
  void applyTheme(AppTheme theme) override { themes.push_back(theme); }
  std::unique_ptr<DescriptionPanel> makeDescriptionPanel(
      const DescriptionContent& content) override {
    descriptions.push_back(content);
    return std::make_unique<FakeDescriptionPanel>(panelThemes, &panelEvents, content.title);
  }
  std::vector<Alert> alerts;
  std::vector<AppTheme> themes;
  std::vector<DescriptionContent> descriptions;
  std::vector<std::string> panelEvents;
  std::vector<AppTheme> panelThemes;
};

class FakeWorkspace : public Workspace {
 public:
  bool openURL(const std::string& url) override {
    urls.push_back(url);
    return opens;
  }
  void openFile(const std::filesystem::path& file, std::function<void(bool)> done) override {
    files.push_back(file);
    done(opens);
  }
  bool opens = true;
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> files;
};

/// The machine with a clock, timers and memory pressure that the test drives: `tick` fires the
/// live timers, `pressure` calls the live memory-pressure handlers.
class FakeMachine : public Machine {
 public:
  std::uint64_t physicalMemory() const override { return memory; }
  Date now() const override { return clock; }
  std::unique_ptr<Subscription> repeat(std::chrono::milliseconds interval,
                                       std::function<void()> tick) override {
    intervals.push_back(interval);
    return subscribe(timers, std::move(tick));
  }
  std::unique_ptr<Subscription> observeMemoryPressure(
      std::function<void(MemoryPressure)> handler) override {
    return subscribe(handlers, std::move(handler));
  }

  /// Fires every live timer once; answers how many there were.
  std::size_t tick() { return fire(timers); }
  /// Reports memory pressure to every live handler; answers how many there were.
  std::size_t pressure(MemoryPressure level) { return fire(handlers, level); }

  std::uint64_t memory = 16ull << 30;
  Date clock = Date::fromUnixSeconds(1'700'000'000);
  std::vector<std::chrono::milliseconds> intervals;

 private:
  template <class F>
  using Live = std::vector<std::pair<std::shared_ptr<bool>, F>>;

  class Held : public Subscription {
   public:
    explicit Held(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
    ~Held() override { *alive_ = false; }

   private:
    std::shared_ptr<bool> alive_;
  };

  template <class F>
  static std::unique_ptr<Subscription> subscribe(Live<F>& list, F callback) {
    auto alive = std::make_shared<bool>(true);
    list.emplace_back(alive, std::move(callback));
    return std::make_unique<Held>(alive);
  }
  template <class F, class... A>
  static std::size_t fire(Live<F>& list, A... arguments) {
    std::size_t fired = 0;
    auto copy = list;
    for (auto& [alive, callback] : copy) {
      if (!*alive) continue;
      callback(arguments...);
      ++fired;
    }
    return fired;
  }

  Live<std::function<void()>> timers;
  Live<std::function<void(MemoryPressure)>> handlers;
};

}  // namespace brisek::test
