#include "BrisekApp/Services/KeyFileDefaults.h"

#include <glib.h>

#include <cstdlib>
#include <system_error>

#include "BrisekCore/Support/FileIO.h"

namespace brisek {

namespace {

// Every key lives in one group; the file holds nothing else.
constexpr const char* group = "Brisek";

}  // namespace

KeyFileDefaults::KeyFileDefaults(std::filesystem::path file)
    : file_(std::move(file)), keys_(g_key_file_new()) {
  // A missing or damaged file starts the settings afresh; it is replaced at the first change.
  g_key_file_load_from_file(keys_, file_.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  writer_ = std::thread([this] { writeLoop(); });
}

KeyFileDefaults::~KeyFileDefaults() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  g_key_file_free(keys_);
}

std::filesystem::path KeyFileDefaults::standardFile() {
  // Read here rather than through g_get_user_config_dir(), which keeps the first answer for the
  // life of the process.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path folder;
  if (config != nullptr && config[0] == '/') {
    folder = config;
  } else {
    folder = std::filesystem::path(g_get_home_dir()) / ".config";
  }
  return folder / "brisek" / "settings.ini";
}

std::optional<std::string> KeyFileDefaults::string(std::string_view key) const {
  std::string name(key);
  gchar* value = g_key_file_get_string(keys_, group, name.c_str(), nullptr);
  if (value == nullptr) return std::nullopt;
  std::string result(value);
  g_free(value);
  return result;
}

void KeyFileDefaults::setString(std::string_view key, std::string_view value) {
  std::string name(key);
  std::string text(value);
  g_key_file_set_string(keys_, group, name.c_str(), text.c_str());
  gsize length = 0;
  gchar* data = g_key_file_to_data(keys_, &length, nullptr);
  {
    std::lock_guard lock(mutex_);
    pending_ = std::string(data, length);
    ++requested_;
  }
  g_free(data);
  wake_.notify_all();
}

void KeyFileDefaults::flush() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return settled_ == requested_; });
}

void KeyFileDefaults::writeLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return pending_.has_value() || stopping_; });
    if (!pending_) return;
    std::string text = std::move(*pending_);
    pending_.reset();
    std::uint64_t upTo = requested_;
    lock.unlock();
    try {
      std::filesystem::create_directories(file_.parent_path());
      files::writeAtomically(file_, text);
    } catch (const std::exception&) {
      // The values stay in memory for this run; the next change tries again.
    }
    lock.lock();
    settled_ = upTo;
    wake_.notify_all();
  }
}

}  // namespace brisek
