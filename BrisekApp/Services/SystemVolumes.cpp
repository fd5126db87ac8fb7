/*
 * Reports mounted volumes and tells an observer when mount points come or go. Discovery is passed
 * straight to VolumeDiscovery, while observing is done here by comparing snapshots. The kernel
 * monitor only signals that something changed, so each wake-up drains it, reads the whole table
 * again and compares it with the snapshot kept in points_. The subscription object owns both the
 * monitor and the GLib source that polls it.
 */
#include "BrisekApp/Services/SystemVolumes.h"

#include <glib-unix.h>
#include <glib.h>
#include <libmount/libmount.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "BrisekCore/Volumes/VolumeDiscovery.h"

namespace brisek {

namespace {

// The mount points of the mount table, decoded by libmount; empty when it cannot be read.
std::multiset<std::string> mountPoints() {
  // Several mounts can be stacked on one mount point, so duplicates are kept: losing one of two
  // still counts as a change.
  std::multiset<std::string> points;
  libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (table == nullptr) return points;
  libmnt_iter* iterator = mnt_new_iter(MNT_ITER_FORWARD);
  libmnt_fs* fs = nullptr;
  while (iterator != nullptr && mnt_table_next_fs(table, iterator, &fs) == 0) {
    if (const char* target = mnt_fs_get_target(fs)) points.insert(target);
  }
  mnt_free_iter(iterator);
  mnt_unref_table(table);
  return points;
}

class MountSubscription : public Subscription {
 public:
  explicit MountSubscription(Volumes::Observer observer)
      : observer_(std::move(observer)), points_(mountPoints()) {
    monitor_ = mnt_new_monitor();
    // On failure source_ stays null: the subscription still exists but reports nothing, and the
    // destructor skips the missing source.
    if (monitor_ == nullptr || mnt_monitor_enable_kernel(monitor_, 1) != 0) return;
    int fd = mnt_monitor_get_fd(monitor_);
    if (fd < 0) return;
    source_ = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(source_, G_SOURCE_FUNC(&changed), this, nullptr);
    g_source_attach(source_, g_main_context_get_thread_default());
  }
  ~MountSubscription() override {
    // The source goes first, as it polls a descriptor that belongs to the monitor.
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    if (monitor_ != nullptr) mnt_unref_monitor(monitor_);
  }

 private:
  static gboolean changed(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<MountSubscription*>(data);
    // Take every pending change, so that the descriptor is quiet again.
    while (mnt_monitor_next_change(self->monitor_, nullptr, nullptr) == 0) {
    }
    self->compare();
    return G_SOURCE_CONTINUE;
  }

  void compare() {
    std::multiset<std::string> now = mountPoints();
    std::vector<std::string> gone;
    // Both sets are sorted, as these algorithms require, and duplicates are matched one to one.
    // With "/", "/a", "/a" before and "/", "/a", "/b" now, gone holds one "/a" and added is true,
    // so unmounted is called once and then mounted.
    std::set_difference(points_.begin(), points_.end(), now.begin(), now.end(),
                        std::back_inserter(gone));
    bool added = !std::includes(points_.begin(), points_.end(), now.begin(), now.end());
    // The new snapshot is stored before the observer runs, since this object may not exist
    // afterwards.
    points_ = std::move(now);
    // The observer may end this subscription; it is not touched after the last call.
    auto observer = observer_;
    for (const auto& point : gone) {
      if (observer.unmounted) observer.unmounted(std::filesystem::path(point));
    }
    if (added && observer.mounted) observer.mounted();
  }

  Volumes::Observer observer_;
  std::multiset<std::string> points_;
  libmnt_monitor* monitor_ = nullptr;
  GSource* source_ = nullptr;
};

}  // namespace

std::vector<MountedVolume> SystemVolumes::mounted() { return VolumeDiscovery::mounted(); }

std::pair<MountedVolume, std::string> SystemVolumes::source(
    const std::filesystem::path& picked, const std::vector<MountedVolume>& volumes) {
  return VolumeDiscovery::source(picked, volumes);
}

std::unique_ptr<Subscription> SystemVolumes::observe(Observer observer) {
  return std::make_unique<MountSubscription>(std::move(observer));
}

}  // namespace brisek
