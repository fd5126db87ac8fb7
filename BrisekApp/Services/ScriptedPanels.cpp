/*
 * Records each panel and takes its answer during the call, so answers match the order of calls;
 * only delivery waits.
 */
#include "BrisekApp/Services/ScriptedPanels.h"

#include <glib.h>

#include "BrisekApp/Services/MainContextCall.h"

namespace brisek {

void ScriptedPanels::run(const PanelRequest& request,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
  shown_.push_back(request);
  std::optional<std::filesystem::path> location;
  if (!answers_.empty()) {
    location = std::move(answers_.front());
    answers_.pop_front();
  }
  ++*showing_;
  invokeLater(g_main_context_get_thread_default(),
              [showing = showing_, done = std::move(done), location = std::move(location)] {
                // The shared counter outlives the panels object, and drops first so that `done`
                // sees this panel closed.
                --*showing;
                done(location);
              });
}

}  // namespace brisek
