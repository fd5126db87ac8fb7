/*
 * Exercises key storage against a real Secret Service, reached through the bus address in the
 * process environment. One test points that address at nothing and expects errors. The fixture
 * then starts a private bus, passes its address to a keyring daemon, and retries a probe write
 * until the service answers. The order is fixed: the daemon needs the bus address, and the tests
 * need an unlocked keyring. The tests share that one keyring, so each deletes the keys it stored.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Metadata/MetadataKeys.h"
#include "TempDir.h"

namespace brisek {
namespace {

// With no session bus to reach, every key operation fails; nothing falls back to a file. This
// case runs first, before the fixture below gives the process a bus of its own.
TEST(MetadataKeysWithoutService, EveryOperationFailsWithTheKeychainError) {
  test::TempDir dir;
  // Nothing creates this socket path inside the fresh folder, so connecting to it must fail.
  std::string address = "unix:path=" + (dir.path() / "no-bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // The first pass reads and the second writes, each in its own try block, so a missing error in
  // one does not hide the result of the other.
  for (int step = 0; step < 2; ++step) {
    try {
      if (step == 0) {
        MetadataKeys::read(MetadataProvider::poiskKino);
      } else {
        MetadataKeys::write(std::string("key"), MetadataProvider::poiskKino);
      }
      ADD_FAILURE() << "no error at step " << step;
    } catch (const MetadataError& error) {
      EXPECT_EQ(error.code(), MetadataError::Code::credential);
      EXPECT_EQ(error.errorDescription(), "Не удалось обратиться к Связке ключей macOS.");
    }
  }
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

/// A private D-Bus session with gnome-keyring's Secret Service, unlocked with a test password,
/// its keyrings in a temporary folder. Started once for the suite; the tests skip, saying why,
/// when it cannot start.
class MetadataKeysTest : public ::testing::Test {
 protected:
  // Each early return goes through fail(), which leaves ready false, so the tests are skipped
  // rather than failed.
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    std::string data = (dir->path() / "data").string();
    std::string runtime = (dir->path() / "run").string();
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(runtime);

    // The bus looks for activatable services only in an empty folder, so that no other
    // keyring daemon is started on demand with the user's real keyrings.
    std::string empty = (dir->path() / "empty").string();
    std::filesystem::create_directories(empty);
    std::vector<std::string> busEnv = {"XDG_DATA_DIRS=" + empty, "XDG_DATA_HOME=" + empty,
                                       "XDG_RUNTIME_DIR=" + runtime, "HOME=" + dir->path().string(),
                                       "PATH=/usr/bin:/bin"};
    std::vector<char*> busEnvp;
    // The pointers refer to the strings' own buffers, so busEnv must stay alive and unmodified
    // until the spawn call is done. The list must end with a null pointer.
    for (auto& entry : busEnv) busEnvp.push_back(entry.data());
    busEnvp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 makes on
    // descriptor 1 stays open. The parent then closes its write end, so a bus that dies without
    // printing gives end of file instead of a read that blocks forever.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* busArgs[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                       const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"),
                       nullptr};
    // The spawn call returns an error number directly, with zero for success.
    int spawned =
        posix_spawnp(&busPid, "dbus-daemon", &actions, nullptr, busArgs, busEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return fail("dbus-daemon cannot be started");
    }
    // The bus prints its address as one line, so reading stops at the newline. This also waits
    // until the bus has chosen its address, which the keyring daemon needs in its environment.
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    if (address.empty()) return fail("dbus-daemon printed no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    int in[2];
    // The direction is reversed here: the child reads the password from descriptor 0. Without
    // close-on-exec it would also inherit the write end and never see its input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("no pipe");
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + address,
                                    "XDG_DATA_HOME=" + data, "XDG_RUNTIME_DIR=" + runtime,
                                    "HOME=" + dir->path().string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* keyringArgs[] = {const_cast<char*>("gnome-keyring-daemon"),
                           const_cast<char*>("--foreground"), const_cast<char*>("--unlock"),
                           const_cast<char*>("--components=secrets"), nullptr};
    spawned = posix_spawnp(&keyringPid, "gnome-keyring-daemon", &actions, nullptr, keyringArgs,
                           envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
      ::close(in[1]);
      return fail("gnome-keyring-daemon cannot be started");
    }
    const char password[] = "test password";
    // The terminating zero is left out: the array holds 14 bytes and 13 are sent. Closing the pipe
    // afterwards marks the end of the password.
    [[maybe_unused]] auto written = ::write(in[1], password, sizeof password - 1);
    ::close(in[1]);

    // The service is ready once the daemon has taken its bus name and unlocked the keyring
    // with the password, which it may do only after answering its first calls.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        // Storing and then deleting a key shows that the keyring is unlocked and writable, and
        // leaves the litres entry empty for the tests.
        MetadataKeys::write(std::string("probe"), MetadataProvider::litres);
        MetadataKeys::write(std::nullopt, MetadataProvider::litres);
        ready = true;
        return;
      } catch (const MetadataError&) {
        // With WNOHANG the call returns 0 while the daemon runs and its pid once it has exited,
        // which also reaps it. Clearing keyringPid then stops the teardown from signalling a pid
        // that is no longer ours.
        if (::waitpid(keyringPid, nullptr, WNOHANG) == keyringPid) {
          keyringPid = 0;
          return fail("gnome-keyring-daemon exited");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    fail("the Secret Service did not answer");
  }

  static void TearDownTestSuite() {
    // The keyring daemon stops before the bus it is connected to. Waiting for each makes sure both
    // have ended before their folder object is deleted. The check for a positive pid matters
    // because kill with pid 0 would signal the test's own process group.
    for (pid_t* pid : {&keyringPid, &busPid}) {
      if (*pid > 0) {
        ::kill(*pid, SIGTERM);
        ::waitpid(*pid, nullptr, 0);
        *pid = 0;
      }
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    delete dir;
    dir = nullptr;
  }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running.
    if (!ready) GTEST_SKIP() << "no Secret Service for the key tests: " << why;
  }

  // Returns void so that the suite setup can report and leave in one statement.
  static void fail(const char* reason) { why = reason; }

  // Static because the suite hooks run without a fixture object; created in the suite setup and
  // deleted in the teardown.
  static inline test::TempDir* dir = nullptr;
  static inline pid_t busPid = 0;
  static inline pid_t keyringPid = 0;
  static inline bool ready = false;
  static inline std::string why;
};

// Walks one provider's key through its whole life: absent, stored, replaced, deleted, and deleted
// again.
TEST_F(MetadataKeysTest, StoreReadReplaceAndDelete) {
  auto provider = MetadataProvider::poiskKino;
  EXPECT_EQ(MetadataKeys::read(provider), std::nullopt);
  MetadataKeys::write(std::nullopt, provider);  // deleting a missing key is no error

  MetadataKeys::write(std::string(" first key "), provider);
  EXPECT_EQ(MetadataKeys::read(provider), " first key ");  // stored unchanged
  MetadataKeys::write(std::string("ключ-2"), provider);
  EXPECT_EQ(MetadataKeys::read(provider), "ключ-2");
  // Storing a key for one provider must not make it readable under another.
  EXPECT_EQ(MetadataKeys::read(MetadataProvider::openLibrary), std::nullopt);

  MetadataKeys::write(std::nullopt, provider);
  EXPECT_EQ(MetadataKeys::read(provider), std::nullopt);
  MetadataKeys::write(std::nullopt, provider);
}

TEST_F(MetadataKeysTest, ProvidersKeepSeparateItems) {
  MetadataKeys::write(std::string("a"), MetadataProvider::poiskKino);
  MetadataKeys::write(std::string("b"), MetadataProvider::tmdb);
  EXPECT_EQ(MetadataKeys::read(MetadataProvider::poiskKino), "a");
  EXPECT_EQ(MetadataKeys::read(MetadataProvider::tmdb), "b");
  // Deleting one key must leave the other provider's key in place, so the lookup has to match on
  // the provider.
  MetadataKeys::write(std::nullopt, MetadataProvider::poiskKino);
  EXPECT_EQ(MetadataKeys::read(MetadataProvider::tmdb), "b");
  MetadataKeys::write(std::nullopt, MetadataProvider::tmdb);
}

}  // namespace
}  // namespace brisek
