#pragma once

// Folder volumes whose listing can be held: the way a test stops a discovery, or a scan at the
// moment it lists the volumes again before it hands its snapshot over.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BrisekApp/Services/FolderVolumes.h"

namespace brisek::test {

/// Folder volumes whose listing counts its calls and can be held until the test lets it go.
class HeldVolumes : public Volumes {
 public:
  explicit HeldVolumes(std::shared_ptr<FolderVolumes> folders) : folders_(std::move(folders)) {}

  std::vector<MountedVolume> mounted() override {
    std::unique_lock lock(mutex_);
    ++listings_;
    open_.wait(lock, [&] { return !held_; });
    return folders_->mounted();
  }
  std::pair<MountedVolume, std::string> source(const std::filesystem::path& picked,
                                               const std::vector<MountedVolume>& list) override {
    return folders_->source(picked, list);
  }
  std::unique_ptr<Subscription> observe(Observer observer) override {
    return folders_->observe(std::move(observer));
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    open_.notify_all();
  }
  int listings() {
    std::lock_guard lock(mutex_);
    return listings_;
  }

 private:
  std::shared_ptr<FolderVolumes> folders_;
  std::mutex mutex_;
  std::condition_variable open_;
  bool held_ = false;
  int listings_ = 0;
};

}  // namespace brisek::test
