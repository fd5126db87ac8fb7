// "openFile" through the dispatcher with the real GIO workspace: a recording handler registered
// as the default application (a desktop entry and mimeapps.list in XDG folders of the test's
// own) receives films, folders and the volume root; programs, scripts and desktop entries are
// refused; a disconnected, mounted anew or ambiguous volume, a link and a missing file fail.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "App/ControllerFixture.h"
#include "BrisekApp/Services/GioWorkspace.h"
#include "TempDir.h"

namespace brisek {
namespace {

namespace fs = std::filesystem;

const std::string missingItemText = "Элемент больше не доступен.";
const std::string invalidPathText = "Путь выходит за пределы выбранного тома.";
const std::string disconnectedText = "Том отключён или был переподключён. Выберите его снова.";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GIO reads the XDG folders once per process; they are set before anything of the test runs.
// The recorder appends every path it is given to a file.
struct XdgApplications {
  XdgApplications() {
    fs::path data = folder.path() / "data";
    fs::path config = folder.path() / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::path handler = folder.path() / "recorder.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.native() << "'\n";
    ::chmod(handler.c_str(), 0755);
    const char* types =
        "video/x-matroska;inode/directory;text/plain;application/x-shellscript;"
        "application/x-desktop;application/x-executable;application/x-sharedlib;";
    std::ofstream(data / "applications" / "brisek-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << handler.native()
        << " %f\nMimeType=" << types << "\n";
    std::ofstream list(config / "mimeapps.list");
    list << "[Default Applications]\n";
    std::string all = types;
    for (std::size_t start = 0, end; (end = all.find(';', start)) != std::string::npos;
         start = end + 1) {
      list << all.substr(start, end - start) << "=brisek-recorder.desktop\n";
    }
    list.close();
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ready = fs::path(g_get_user_data_dir()) == data && fs::path(g_get_user_config_dir()) == config;
  }
  test::TempDir folder;
  fs::path record = folder.path() / "opened.txt";
  bool ready = false;
};

class OpenFileTest : public XdgApplications, public test::ControllerTest {
 protected:
  OpenFileTest() {
    controller = std::make_unique<Controller>(
        *runtime,
        Services{panels, shell, std::make_shared<GioWorkspace>(), defaults, machine, volumes});
    attach();
    store = openNewLibrary();
    volume = mountFolder("aaaa-0001", "disk");
    root = volume.root;
    fs::create_directories(root / "Кино");
    std::ofstream(root / "Кино" / "Сталкер.mkv") << "\x1a\x45\xdf\xa3 matroska";
    std::ofstream(root / "run.sh") << "#!/bin/sh\necho ran\n";
    std::ofstream(root / "launcher.desktop")
        << "[Desktop Entry]\nType=Application\nName=X\nExec=/bin/true\n";
    fs::copy_file("/bin/true", root / "program");
    fs::create_symlink(root / "Кино" / "Сталкер.mkv", root / "link.mkv");
    store->update([&](Library& library) { disk = library.registerVolume(volume); });
    controller->volumes = {volume};
  }

  std::string open(const std::string& path) const {
    json::Value body = json::Value::object();
    body["command"] = "openFile";
    body["id"] = disk.id.text();
    body["path"] = path;
    return body.dump();
  }
  /// Waits until the recorder has written `count` lines; answers them.
  std::vector<std::string> recorded(std::size_t count) {
    std::vector<std::string> lines;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      lines.clear();
      std::istringstream text(readFile(record));
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

  std::shared_ptr<LibraryStore> store;
  MountedVolume volume;
  fs::path root;
  Disk disk;
};

TEST_F(OpenFileTest, OpensFilesFoldersAndTheRootAndRefusesPrograms) {
  if (!ready) GTEST_SKIP() << "GIO read the XDG folders before the test";
  // Programs, scripts and desktop entries are never handed over, though the recorder is their
  // default application here.
  for (const char* program : {"run.sh", "launcher.desktop", "program"}) {
    EXPECT_EQ(error(open(program)), missingItemText) << program;
  }
  EXPECT_EQ(value(open("Кино/Сталкер.mkv")), true);
  EXPECT_EQ(value(open("Кино")), true);
  EXPECT_EQ(value(open("")), true);
  std::vector<std::string> lines = recorded(3);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {root.native(), (root / "Кино").native(),
                                       (root / "Кино" / "Сталкер.mkv").native()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(OpenFileTest, FailsOnAnotherMountALinkAndAMissingFile) {
  // A link, even to a file of the volume, and a file deleted since the scan.
  EXPECT_EQ(error(open("link.mkv")), invalidPathText);
  std::string missing = error(open("Кино/Зеркало.mkv"));
  EXPECT_FALSE(missing.empty());
  EXPECT_NE(missing, missingItemText);
  // Bad arguments, in the order they are read.
  EXPECT_EQ(error(R"({"command":"openFile","path":""})"), missingItemText);
  EXPECT_EQ(error(R"({"command":"openFile","id":")" + Uuid::random().text() + R"(","path":""})"),
            missingItemText);
  EXPECT_EQ(error(R"({"command":"openFile","id":")" + disk.id.text() + R"(","path":"../x"})"),
            invalidPathText);

  // Mounted anew since the controller last looked: the fresh discovery shows another mount.
  volumes->unmount("aaaa-0001");
  MountedVolume again = volumes->mount({"aaaa-0001", root, "", true, std::nullopt, ""});
  EXPECT_EQ(error(open("Кино")), disconnectedText);
  // Not mounted as far as the controller knows.
  controller->volumes = {};
  EXPECT_EQ(error(open("Кино")), disconnectedText);
  // Two volumes with the identity.
  MountedVolume twin = volumes->mount({"aaaa-0001", root / "Кино", "", true, std::nullopt, ""});
  controller->volumes = {again, twin};
  EXPECT_EQ(error(open("Кино")), disconnectedText);
  EXPECT_TRUE(readFile(record).empty());
}

}  // namespace
}  // namespace brisek
