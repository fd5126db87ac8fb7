#pragma once

// The desktop's side of the controller for benchmarks that run it without a window: no sheet,
// no alert shown, nothing opened.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "BrisekApp/Services/Services.h"

namespace brisek::bench {

class NoPage : public PageHost {
 public:
  void evaluate(std::string_view) override {}
};

class NoWindow : public MainWindow {
 public:
  bool hasAttachedSheet() const override { return false; }
  void updateChrome(const ChromeRect&, double) override {}
};

class NoShell : public Shell {
 public:
  void showAlert(const Alert&) override {}
  void applyTheme(AppTheme) override {}
  std::unique_ptr<DescriptionPanel> makeDescriptionPanel(const DescriptionContent&) override {
    return std::make_unique<NoDescriptionPanel>();
  }

 private:
  class NoDescriptionPanel : public DescriptionPanel {
   public:
    void show() override {}
    void applyTheme(AppTheme) override {}
    void close() override {}
  };
};

class NoWorkspace : public Workspace {
 public:
  bool openURL(const std::string&) override { return false; }
  void openFile(const std::filesystem::path&, std::function<void(bool)> done) override {
    done(false);
  }
};

}  // namespace brisek::bench
