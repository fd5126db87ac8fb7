// "openFile": a file or folder of a registered disk opened in its default application, only on
// the very mount of the disk that the controller knows.

#include <coroutine>
#include <functional>
#include <memory>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/MainContext.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// The workspace's answer to one open, awaited by a task.
class OpenAnswer {
 public:
  OpenAnswer(std::shared_ptr<Workspace> workspace, std::filesystem::path file)
      : workspace_(std::move(workspace)), file_(std::move(file)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    workspace_->openFile(file_, [opened = opened_, handle](bool result) {
      *opened = result;
      MainContext::post([handle] { handle.resume(); });
    });
  }
  bool await_resume() const { return *opened_; }

 private:
  std::shared_ptr<Workspace> workspace_;
  std::filesystem::path file_;
  std::shared_ptr<bool> opened_ = std::make_shared<bool>(false);
};

}  // namespace

Task<void> Controller::openFile(json::Value body) {
  Uuid id = PageArguments::id(body);
  Disk target = disk(id);
  std::string path = PageArguments::path(body);
  std::optional<MountedVolume> known = VolumeDiscovery::uniqueMatch(target.volumeID, volumes);
  if (!known) throw BrisekError::disconnected();
  Uuid openGeneration = generation;
  std::weak_ptr<char> life = lifetime_;

  // The discovery and the checks of every component wait on the disk. The work takes no stop
  // token: it always ends, and the main thread decides what its answer is worth.
  auto work = [discovery = services.volumes, identity = target.volumeID, mount = *known, path] {
    std::optional<MountedVolume> fresh =
        VolumeDiscovery::uniqueMatch(identity, discovery->mounted());
    if (!fresh || !fresh->isSameMount(mount)) throw BrisekError::disconnected();
    return fresh->resolve(path);
  };
  std::filesystem::path file = co_await catalogWork(std::move(work));
  if (life.expired()) throw CancellationError();

  if (generation != openGeneration) throw BrisekError::disconnected();
  std::optional<MountedVolume> now = VolumeDiscovery::uniqueMatch(target.volumeID, volumes);
  if (!now || !now->isSameMount(*known)) throw BrisekError::disconnected();
  OpenAnswer answer(services.workspace, std::move(file));
  bool opened = co_await answer;
  if (life.expired()) throw CancellationError();
  if (!opened) throw BrisekError::missingItem();
}

Task<PageValue> Controller::commandOpenFile(const std::string&, const json::Value& body) {
  co_await openFile(body);
  co_return PageValue::boolean(true);
}

}  // namespace brisek
