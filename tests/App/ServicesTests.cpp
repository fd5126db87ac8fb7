/*
 * Exercises the application's service classes against real files, mounts, timers and launched
 * programs, and against folder, scripted and in-memory variants where a test has to choose the
 * answers. Plain TEST cases call a service and check its result directly. Those on ServicesTest
 * need the main context: their callbacks arrive later, store results in captured locals, and
 * pumpUntil runs the context until those locals show the expected state. Tests that touch the disk
 * each make their own TempDir. Two of them depend on what the machine or process permits and skip
 * themselves otherwise.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/MainThreadFixture.h"
#include "BrisekApp/Services/AppTheme.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/GioWorkspace.h"
#include "BrisekApp/Services/KeyFileDefaults.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekApp/Services/SystemVolumes.h"
#include "BrisekCore/Support/BrisekError.h"
#include "TempDir.h"

namespace brisek {
namespace {

using test::MainThreadTest;
using test::TempDir;
using ServicesTest = MainThreadTest;

// A file that cannot be opened reads as an empty string, so a caller can poll for one that another
// process has yet to create.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KeyFileDefaults, ValuesSurviveInTheFileWrittenWhole) {
  TempDir temp;
  // Neither "config" nor "brisek" exists yet, so the flush has to create both folders before it
  // can write.
  auto file = temp.path() / "config" / "brisek" / "settings.ini";
  {
    // The inner scope destroys this object before the file is reread, so the second one can get
    // its values only from the disk.
    KeyFileDefaults defaults(file);
    EXPECT_FALSE(defaults.string("previousLibrary"));
    defaults.setString("previousLibrary", "/media/Фильмы/Моя медиатека.brisek");
    defaults.setString("BrisekAppearance", "light");
    // The newline would split a line-based entry in two unless it is escaped on writing and
    // restored on reading. This also replaces "light", so only the last value may survive.
    defaults.setString("BrisekAppearance", "dark\nmore");
    EXPECT_EQ(defaults.string("BrisekAppearance"), "dark\nmore") << "at once, before the write";
    defaults.flush();
  }
  KeyFileDefaults reread(file);
  EXPECT_EQ(reread.string("previousLibrary"), "/media/Фильмы/Моя медиатека.brisek");
  EXPECT_EQ(reread.string("BrisekAppearance"), "dark\nmore");
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "settings.ini") << "no staged file is left";
  }
}

TEST(KeyFileDefaults, AFailedWriteKeepsTheValueForThisRun) {
  TempDir temp;
  // A regular file in the folder's place makes the write fail even for root, which permission bits
  // would not. The flush must swallow that failure, since an exception would end the test.
  std::ofstream(temp.path() / "blocker") << "a file where the folder should be";
  KeyFileDefaults defaults(temp.path() / "blocker" / "settings.ini");
  defaults.setString("previousLibrary", "/x");
  defaults.flush();
  EXPECT_EQ(defaults.string("previousLibrary"), "/x");
}

TEST(KeyFileDefaults, ADamagedFileStartsAfresh) {
  TempDir temp;
  auto file = temp.path() / "settings.ini";
  std::ofstream(file) << "[[not a key file\n\x01\x02";
  KeyFileDefaults defaults(file);
  EXPECT_FALSE(defaults.string("previousLibrary"));
  defaults.setString("previousLibrary", "/y");
  defaults.flush();
  // A fresh object reads the path again, which shows that the flush replaced the damaged text with
  // a readable file.
  EXPECT_EQ(KeyFileDefaults(file).string("previousLibrary"), "/y");
}

TEST(AppThemeTest, OnlyDarkReadsAsDark) {
  MemoryDefaults defaults;
  EXPECT_EQ(currentTheme(defaults), AppTheme::light);
  // Only an exact match counts: a capital letter or a trailing blank gives light, just as an unset
  // value does.
  for (const char* stored : {"light", "Dark", "", "dark "}) {
    defaults.setString("BrisekAppearance", stored);
    EXPECT_EQ(currentTheme(defaults), AppTheme::light) << stored;
  }
  defaults.setString("BrisekAppearance", "dark");
  EXPECT_EQ(currentTheme(defaults), AppTheme::dark);
}

TEST_F(ServicesTest, ScriptedPanelsAnswerInOrderAndNeverInsideRun) {
  ScriptedPanels panels;
  // Two answers are queued for three runs. The second is an explicit cancel, and the third run
  // finds the queue empty; both give the callback no path.
  panels.answer(std::filesystem::path("/a"));
  panels.answer(std::nullopt);
  std::vector<std::optional<std::filesystem::path>> answers;
  for (int i = 0; i < 3; ++i) {
    PanelRequest request;
    request.title = "Панель " + std::to_string(i);
    panels.run(request, [&](std::optional<std::filesystem::path> location) {
      answers.push_back(std::move(location));
    });
  }
  EXPECT_TRUE(answers.empty());
  pumpUntil([&] { return answers.size() == 3; });
  EXPECT_EQ(answers[0], std::filesystem::path("/a"));
  EXPECT_FALSE(answers[1]);
  EXPECT_FALSE(answers[2]) << "no answer queued: cancelled";
  ASSERT_EQ(panels.shown().size(), 3u);
  EXPECT_EQ(panels.shown()[2].title, "Панель 2");
}

TEST(FolderVolumesTest, FoldersAreMountedUnmountedAndToldToObservers) {
  TempDir temp;
  for (const char* folder : {"one", "one/inner", "two", "clone"}) {
    std::filesystem::create_directories(temp.path() / folder);
  }
  std::ofstream(temp.path() / "one" / "inner" / "film.mkv") << "x";
  std::filesystem::create_symlink(temp.path() / "one" / "inner", temp.path() / "link");

  FolderVolumes volumes;
  int mounts = 0;
  std::vector<std::filesystem::path> unmounts;
  auto subscription = volumes.observe(
      {[&] { ++mounts; }, [&](std::optional<std::filesystem::path> root) { unmounts.push_back(*root); }});

  auto one = volumes.mount({"aaaa", temp.path() / "one", "Один", true, 1000, ""});
  auto inner = volumes.mount({"bbbb", temp.path() / "one" / "inner", "", false, std::nullopt, "m7"});
  EXPECT_EQ(mounts, 2);
  EXPECT_EQ(one.name, "Один");
  EXPECT_EQ(one.capacity, 1000);
  EXPECT_EQ(inner.name, "inner");
  EXPECT_FALSE(inner.internalDisk);
  EXPECT_EQ(inner.mountInstance, "m7");
  // The root is stored resolved, so the expected path is made canonical too; the temporary folder
  // may itself be reached through a link.
  EXPECT_EQ(one.root, std::filesystem::canonical(temp.path() / "one"));

  auto listed = volumes.mounted();
  ASSERT_EQ(listed.size(), 2u);
  // The deepest root holds the item; a picked link stands for its target.
  auto [volume, path] = volumes.source(temp.path() / "one" / "inner" / "film.mkv", listed);
  EXPECT_EQ(volume.identity, "bbbb");
  EXPECT_EQ(path, "film.mkv");
  // The link lies outside both mounted roots, so it matches only once resolved to "one/inner".
  // That is the root of "bbbb" itself, which leaves no path below it.
  EXPECT_EQ(volumes.source(temp.path() / "link", listed).second, "");
  EXPECT_EQ(volumes.source(temp.path() / "one", listed).first.identity, "aaaa");
  // The folder exists but lies under neither mounted root, and that alone makes source throw.
  EXPECT_THROW(volumes.source(temp.path() / "two", listed), BrisekError);

  // A second mount of one identity makes it ambiguous; a remount gets a new instance.
  auto first = volumes.mount({"cccc", temp.path() / "two", "", true, std::nullopt, ""});
  volumes.mount({"cccc", temp.path() / "clone", "", true, std::nullopt, ""});
  try {
    // Only one mount holds this folder, yet the lookup is refused because "clone" carries the same
    // identity. The try block, unlike EXPECT_THROW, lets the error code be checked.
    volumes.source(temp.path() / "two", volumes.mounted());
    ADD_FAILURE() << "an ambiguous identity was accepted";
  } catch (const BrisekError& error) {
    EXPECT_EQ(error.code(), BrisekError::Code::unsupportedVolume);
  }
  // Unmounting goes by identity, so both "cccc" mounts end in one call, and observers hear of each
  // root in the order of mounting.
  EXPECT_EQ(volumes.unmount("cccc"), 2u);
  EXPECT_EQ(unmounts, (std::vector<std::filesystem::path>{first.root,
                                                          std::filesystem::canonical(temp.path() / "clone")}));
  auto again = volumes.mount({"cccc", temp.path() / "two", "", true, std::nullopt, ""});
  EXPECT_NE(again.mountInstance, first.mountInstance);
  EXPECT_FALSE(again.isSameMount(first));

  // Once the subscription ends, nothing more is told.
  subscription.reset();
  volumes.unmount("aaaa");
  EXPECT_EQ(unmounts.size(), 2u);
  // "aaaa" did go, leaving "bbbb" and the remounted "cccc"; only the report to the ended
  // subscription is absent.
  EXPECT_EQ(volumes.mounted().size(), 2u);
}

// The real mount table, watched through libmount: needs the right to mount, which a test
// machine may not give.
TEST_F(ServicesTest, SystemVolumesReportMountsAndUnmountsOfTheMountTable) {
  TempDir temp;
  auto point = temp.path() / "a mount point";
  std::filesystem::create_directories(point);
  SystemVolumes volumes;
  int mounts = 0;
  std::vector<std::filesystem::path> unmounts;
  auto subscription = volumes.observe(
      {[&] { ++mounts; }, [&](std::optional<std::filesystem::path> root) { unmounts.push_back(*root); }});
  if (::mount("brisek-test", point.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << std::strerror(errno);
  }
  // The mount must be seen before it is undone: a watcher that read the table only after both
  // steps could find nothing changed.
  pumpUntil([&] { return mounts > 0; });
  ASSERT_EQ(::umount(point.c_str()), 0);
  pumpUntil([&] { return !unmounts.empty(); });
  // The table escapes the blank; the report gives the path decoded.
  EXPECT_EQ(unmounts, std::vector<std::filesystem::path>{point});
  // The unmount changes the table as well, but must not be counted as another mount.
  EXPECT_EQ(mounts, 1);
}

TEST(SystemMachineTest, ReportsPhysicalMemoryAndTheClock) {
  SystemMachine machine;
  EXPECT_GT(machine.physicalMemory(), 64u << 20);
  double now = Date::now().unixSeconds();
  // The two clock readings are taken moments apart, so they may differ by up to five seconds.
  EXPECT_NEAR(machine.now().unixSeconds(), now, 5);
  // A subscription can be made and ended whether or not the system offers a memory monitor.
  auto subscription = machine.observeMemoryPressure([](MemoryPressure) {});
  subscription.reset();
}

TEST_F(ServicesTest, SystemMachineTimerTicksOnTheMainContextUntilItsSubscriptionEnds) {
  SystemMachine machine;
  int ticks = 0;
  bool onMain = true;
  auto timer = machine.repeat(std::chrono::milliseconds(5), [&] {
    ++ticks;
    // Once false, the flag stays false, so a single tick on another thread fails the test however
    // many follow.
    onMain = onMain && onMainThread();
  });
  EXPECT_EQ(ticks, 0) << "the first tick comes one interval later";
  pumpUntil([&] { return ticks >= 3; });
  EXPECT_TRUE(onMain);
  timer.reset();
  int ended = ticks;
  // The condition never holds, so the context runs for the full 30 ms, time for about six ticks of
  // 5 ms had the timer stayed alive.
  MainContext::runUntil([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(ticks, ended);
}

// GIO finds the default applications through the XDG folders, which it reads once per process:
// the test points them at its own handler when GIO has not read them yet.
TEST_F(ServicesTest, GioWorkspaceOpensLinksAndFilesWithTheDefaultApplication) {
  TempDir temp;
  auto data = temp.path() / "data";
  auto config = temp.path() / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  auto record = temp.path() / "opened.txt";
  auto handler = temp.path() / "handler.sh";
  // The handler appends its first argument to the record, so the test can see what the launched
  // program was given.
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.native() << "'\n";
  ::chmod(handler.c_str(), 0755);
  std::ofstream(data / "applications" / "brisek-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.native()
      << " %u\nMimeType=x-scheme-handler/https;text/plain;\n";
  // The desktop entry only declares what the handler can open; this list makes it the default for
  // https links and plain text.
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=brisek-test-handler.desktop\n"
         "text/plain=brisek-test-handler.desktop\n";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // GLib returns the folders it cached at first use. If they differ from the ones just set,
  // opening would start the machine's own applications, so the test stops here.
  if (std::filesystem::path(g_get_user_data_dir()) != data ||
      std::filesystem::path(g_get_user_config_dir()) != config) {
    GTEST_SKIP() << "GIO read the XDG folders before this test; run it on its own";
  }

  GioWorkspace workspace;
  EXPECT_TRUE(workspace.openURL("https://openlibrary.org/works/OL1W"));
  auto file = temp.path() / "заметки.txt";
  std::ofstream(file) << "text";
  std::optional<bool> opened;
  workspace.openFile(file, [&](bool result) { opened = result; });
  EXPECT_FALSE(opened) << "never inside the call";
  pumpUntil([&] { return opened.has_value(); });
  EXPECT_TRUE(*opened);
  // A successful result means only that the handler was launched. It writes from its own process,
  // so the record is polled. Only ".txt" is looked for, because the Cyrillic name may arrive
  // percent-encoded in a URI.
  pumpUntil([&] {
    std::string text = readFile(record);
    return text.find("openlibrary.org") != std::string::npos &&
           text.find(".txt") != std::string::npos;
  });
  workspace.openFile(temp.path() / "missing.unknown-kind", [&](bool result) { opened = result; });
  // Clears the true left by the first file. This can follow the call because the new answer comes
  // only while the context is pumped.
  opened.reset();
  pumpUntil([&] { return opened.has_value(); });
  EXPECT_FALSE(*opened);
}

}  // namespace
}  // namespace brisek
