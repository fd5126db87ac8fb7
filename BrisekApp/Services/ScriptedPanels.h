#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "BrisekApp/Services/Services.h"

namespace brisek {

/// Panels answered from a script, for the headless host and tests: each panel shown takes the
/// next queued answer (a location, or nothing for a cancelled panel); with the queue empty the
/// panel counts as cancelled. Every panel shown is recorded. The answer comes on a later turn of
/// the main context that was the thread's default when the panel was run; until then the panel
/// counts as shown, so that a host can report it as a sheet on its window.
class ScriptedPanels : public PanelRunner {
 public:
  /// Queues the answer of a later panel.
  void answer(std::optional<std::filesystem::path> location) {
    answers_.push_back(std::move(location));
  }
  /// The panels shown so far, in order.
  const std::vector<PanelRequest>& shown() const { return shown_; }
  std::size_t waitingAnswers() const { return answers_.size(); }
  /// Panels run whose answer has not been delivered yet.
  std::size_t showing() const { return *showing_; }

  void run(const PanelRequest& request,
           std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<PanelRequest> shown_;
  std::shared_ptr<std::size_t> showing_ = std::make_shared<std::size_t>(0);
};

}  // namespace brisek
