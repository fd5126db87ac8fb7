#pragma once

#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace brisek {

/// Runs `work` later on `context` (an idle source attached to it), never inside the call. Any
/// thread. The services use it to deliver their callbacks on the main context that was the
/// thread's default when they were asked, without knowing the application's runtime.
void invokeLater(GMainContext* context, std::function<void()> work);

/// A flag that the owner of callbacks clears when it goes away, so that callbacks already on
/// their way do nothing. Made and read on one thread.
using AliveFlag = std::shared_ptr<bool>;

}  // namespace brisek
