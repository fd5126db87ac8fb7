#pragma once

// Stand-ins for the services that a test cannot use for real (the page, the window, the
// desktop's applications, the clock and the machine's memory). Volumes, panels and defaults have
// forms of their own that tests use as they are (FolderVolumes, ScriptedPanels, MemoryDefaults).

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

class FakeShell : public Shell {
 public:
  void showAlert(const Alert& alert) override { alerts.push_back(alert); }
  void applyTheme(AppTheme theme) override { themes.push_back(theme); }
  std::vector<Alert> alerts;
  std::vector<AppTheme> themes;
};

class FakeDescriptionPanel : public DescriptionPanel {
 public:
  explicit FakeDescriptionPanel(std::vector<AppTheme>& repaints) : repaints_(repaints) {}
  void applyTheme(AppTheme theme) override { repaints_.push_back(theme); }
  void close() override {}

 private:
  std::vector<AppTheme>& repaints_;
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

class FakeMachine : public Machine {
 public:
  std::uint64_t physicalMemory() const override { return memory; }
  Date now() const override { return clock; }
  std::unique_ptr<Subscription> observeMemoryPressure(
      std::function<void(MemoryPressure)> handler) override {
    handlers.push_back(std::move(handler));
    return std::make_unique<Subscription>();
  }
  std::uint64_t memory = 16ull << 30;
  Date clock = Date::fromUnixSeconds(1'700'000'000);
  std::vector<std::function<void(MemoryPressure)>> handlers;
};

}  // namespace brisek::test
