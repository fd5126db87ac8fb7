// brisek-headless: the controller without a window. Each line of standard input is one page
// request (a JSON object with "command"), posted from the main frame; each reply is written as
// one JSON line as soon as it comes, tagged with the number of its request's line (from 1), so
// replies may come out of order. Page hooks and desktop actions are written as lines of their
// own (HeadlessPage.h). Blank lines are skipped but counted.
//
// The controller is started as the program starts it: the library named by --library is
// reopened as the library of the last run, and the presented volumes are discovered. Input is
// taken once that has settled (below).
//
// A few input lines script the desktop instead of the page, in order with the requests:
//   {"panel":"PATH"} or {"panel":null}   the answer of a later open or save panel
//   --mount ID=DIR[,name=N][,removable]  a folder presented as a mounted volume
//   --unmount ID                         every volume of that identity taken away
//   --settle                             the lines below wait until every request above is
//                                        answered and the controller's own work has settled:
//                                        no reopening, discovery, source check, first check or
//                                        disk scan runs
//
// The online catalogues are the program's unless --metadata-host, --trust and --connect-to point
// them elsewhere (a test server); the links "metadataLink" opens follow the catalogue hosts. API
// keys are kept in memory for the run only: the host never reaches the user's keyring.
//
// The program ends when the input has ended and every request has been answered; it stops the
// controller then.

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/FolderVolumes.h"
#include "BrisekApp/Services/MemoryDefaults.h"
#include "BrisekApp/Services/MemoryKeys.h"
#include "BrisekApp/Services/ScriptedPanels.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekCore/Support/LibraryMessages.h"
#include "BrisekCore/Support/Text.h"
#include "HeadlessPage.h"

namespace {

using namespace brisek;

constexpr const char* usage =
    "usage: brisek-headless [--library DIR] [--volume ID=DIR[,name=N][,removable]]...\n"
    "                       [--panel PATH]... [--metadata-host ROLE=HOST]... [--trust PEM]\n"
    "                       [--connect-to HOST:PORT:TO-HOST:TO-PORT]... < requests\n"
    "  reads one JSON request per line and writes one JSON reply per line;\n"
    "  --library reopens the library at DIR at start as the library of the last run,\n"
    "  --volume presents DIR as a mounted volume with the identity ID, --panel queues the\n"
    "  answer of a later file panel; input lines --mount ID=DIR[,name=N][,removable],\n"
    "  --unmount ID and --settle script the desktop between requests; --metadata-host names\n"
    "  the host of a catalogue ROLE (filmApi, filmSite, filmPoster up to five times, bookApi,\n"
    "  bookCover, store, storeCover), --trust a PEM of the only trusted certificates and\n"
    "  --connect-to sends a host's connections elsewhere\n";

/// Sets the host of one catalogue role from "ROLE=HOST"; false for an unknown role or no host.
bool setMetadataHost(MetadataSettings& settings, std::string_view text, std::size_t& posters) {
  std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals + 1 == text.size()) return false;
  std::string_view role = text.substr(0, equals);
  std::string host(text.substr(equals + 1));
  if (role == "filmApi") {
    settings.filmApiHost = host;
  } else if (role == "filmSite") {
    settings.filmSiteHost = host;
  } else if (role == "filmPoster" && posters < settings.filmPosterHosts.size()) {
    settings.filmPosterHosts[posters++] = host;
  } else if (role == "bookApi") {
    settings.bookApiHost = host;
  } else if (role == "bookCover") {
    settings.bookCoverHost = host;
  } else if (role == "store") {
    settings.storeHost = host;
  } else if (role == "storeCover") {
    settings.storeCoverHost = host;
  } else {
    return false;
  }
  return true;
}

/// "ID=DIR[,name=N][,removable]", or nothing when the text has no "ID=DIR".
std::optional<FolderVolumes::Folder> parseVolume(std::string_view text) {
  std::size_t equals = text.find('=');
  if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
  FolderVolumes::Folder folder;
  folder.identity = std::string(text.substr(0, equals));
  std::string_view rest = text.substr(equals + 1);
  std::size_t comma = rest.find(',');
  folder.root = std::string(rest.substr(0, comma));
  if (folder.root.empty()) return std::nullopt;
  while (comma != std::string_view::npos) {
    rest = rest.substr(comma + 1);
    comma = rest.find(',');
    std::string_view option = rest.substr(0, comma);
    if (option == "removable") {
      folder.internalDisk = false;
    } else if (option.substr(0, 5) == "name=") {
      folder.name = std::string(option.substr(5));
    } else {
      return std::nullopt;
    }
  }
  return folder;
}

struct Session {
  std::size_t outstanding = 0;
  bool inputEnded = false;
};

/// The main window: a scripted panel waiting for its answer is its sheet.
class ScriptedWindow : public tool::HeadlessWindow {
 public:
  explicit ScriptedWindow(std::shared_ptr<ScriptedPanels> panels) : panels_(std::move(panels)) {}
  bool hasAttachedSheet() const override { return panels_->showing() != 0; }

 private:
  std::shared_ptr<ScriptedPanels> panels_;
};

class Host {
 public:
  explicit Host(ControllerSettings settings)
      : volumes_(std::make_shared<FolderVolumes>()),
        panels_(std::make_shared<ScriptedPanels>()),
        page_(std::make_shared<tool::HeadlessPage>()),
        window_(std::make_shared<ScriptedWindow>(panels_)),
        defaults_(std::make_shared<MemoryDefaults>()),
        controller_(
            Runtime::standard(),
            Services{panels_, std::make_shared<tool::HeadlessShell>(),
                     std::make_shared<tool::HeadlessWorkspace>(), defaults_,
                     std::make_shared<SystemMachine>(), volumes_, std::make_shared<MemoryKeys>()},
            std::move(settings)),
        bridge_(controller_.executor()) {
    controller_.attachWindow(window_, page_);
  }

  FolderVolumes& volumes() { return *volumes_; }
  ScriptedPanels& panels() { return *panels_; }
  UserDefaults& defaults() { return *defaults_; }
  Controller& controller() { return controller_; }

  /// One input line, on the main thread: taken at once, or queued while the host waits for the
  /// controller to settle.
  void receive(std::size_t number, std::string line) {
    queue_.emplace_back(number, std::move(line));
    pump();
  }

  /// Main thread, after every turn of the main context: ends a wait that has settled and takes
  /// the lines queued behind it.
  void pump() {
    if (holding_ && settled()) holding_ = false;
    while (!holding_ && !queue_.empty()) {
      auto [number, line] = std::move(queue_.front());
      queue_.pop_front();
      take(number, line);
    }
  }

  /// Every line has been taken and answered.
  bool finished() const {
    return session.inputEnded && queue_.empty() && !holding_ && session.outstanding == 0;
  }

 private:
  /// No request is open and the controller runs none of the work it starts by itself or
  /// keeps running after a reply (disk scans).
  bool settled() const {
    auto running = [](const Task<void>& task) { return task.valid() && !task.isDone(); };
    return session.outstanding == 0 && !running(controller_.reopening) &&
           !controller_.discovery.valid() && !running(controller_.sourceCheck) &&
           controller_.initialChecks.empty() && controller_.jobs.empty();
  }

  /// A request starts on a later turn of the main context (as the page bridge starts every
  /// request), so a line that scripts the desktop takes effect one turn later too: after the
  /// requests above it have started, before those below.
  void take(std::size_t number, const std::string& line) {
    std::string_view text = text::trimmed(line);
    if (text == "--settle") {
      holding_ = true;
      return;
    }
    if (text.substr(0, 2) == "--") {
      return Runtime::standard().post(
          [this, number, line = std::string(text)] { control(number, line); });
    }
    json::Value body;
    try {
      body = json::parse(text);
    } catch (const json::DecodingError&) {
      body = nullptr;  // refused by the bridge
    }
    if (body.is_object() && !body.contains("command") && body.contains("panel")) {
      return Runtime::standard().post([this, number, answer = body["panel"]] {
        if (answer.is_string()) {
          panels_->answer(std::filesystem::path(answer.get<std::string>()));
        } else if (answer.is_null()) {
          panels_->answer(std::nullopt);
        } else {
          page_->refuse(number, "a panel answer is a path or null");
        }
      });
    }
    ++session.outstanding;
    bridge_.receive(std::move(body), true, [this, number](PageReply reply) {
      page_->reply(number, reply);
      --session.outstanding;
    });
  }

  void control(std::size_t number, std::string_view text) {
    std::size_t blank = text.find(' ');
    std::string_view option = text.substr(0, blank);
    std::string_view argument =
        blank == std::string_view::npos ? "" : text::trimmed(text.substr(blank));
    try {
      if (option == "--mount") {
        auto folder = parseVolume(argument);
        if (!folder) return page_->refuse(number, "--mount needs ID=DIR[,name=N][,removable]");
        volumes_->mount(*folder);
      } else if (option == "--unmount" && !argument.empty()) {
        volumes_->unmount(std::string(argument));
      } else {
        return page_->refuse(number, "unknown control line");
      }
    } catch (const std::exception& error) {
      return page_->refuse(number, error.what());
    }
  }

 public:
  Session session;

 private:
  std::shared_ptr<FolderVolumes> volumes_;
  std::shared_ptr<ScriptedPanels> panels_;
  std::shared_ptr<tool::HeadlessPage> page_;
  std::shared_ptr<ScriptedWindow> window_;
  std::shared_ptr<MemoryDefaults> defaults_;
  Controller controller_;
  PageBridge bridge_;
  std::deque<std::pair<std::size_t, std::string>> queue_;
  // Input waits at start until the start-up work has settled.
  bool holding_ = true;
};

}  // namespace

int main(int argc, char** argv) {
  LibraryMessages::route();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::optional<std::string> library;
  std::vector<FolderVolumes::Folder> folders;
  std::vector<std::string> panelAnswers;
  MetadataSettings metadata = MetadataSettings::standard();
  std::size_t posterHosts = 0;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--version") {
      std::cout << "brisek-headless " << BRISEK_VERSION << "\n";
      return 0;
    }
    if (argument == "--help" || argument == "-h") {
      std::cout << usage;
      return 0;
    }
    bool hasValue = i + 1 < arguments.size();
    if (argument == "--library" && hasValue) {
      library = arguments[++i];
    } else if (argument == "--volume" && hasValue) {
      auto folder = parseVolume(arguments[++i]);
      if (!folder) {
        std::cerr << "brisek-headless: --volume needs ID=DIR[,name=N][,removable]\n";
        return 2;
      }
      folders.push_back(std::move(*folder));
    } else if (argument == "--panel" && hasValue) {
      panelAnswers.push_back(arguments[++i]);
    } else if (argument == "--metadata-host" && hasValue) {
      if (!setMetadataHost(metadata, arguments[++i], posterHosts)) {
        std::cerr << "brisek-headless: --metadata-host needs ROLE=HOST with a known role\n";
        return 2;
      }
    } else if (argument == "--trust" && hasValue) {
      metadata.trustedCertificates = arguments[++i];
    } else if (argument == "--connect-to" && hasValue) {
      metadata.connectTo.push_back(arguments[++i]);
    } else {
      std::cerr << usage;
      return 2;
    }
  }

  brisek::Runtime& runtime = brisek::Runtime::standard();
  runtime.adoptCurrentThread();
  // The links the page may open are those of the catalogues in use.
  Host host(ControllerSettings::forCatalogues(std::move(metadata)));
  try {
    for (auto& folder : folders) host.volumes().mount(std::move(folder));
  } catch (const std::exception& error) {
    std::cerr << "brisek-headless: a volume folder cannot be read: " << error.what() << "\n";
    return 2;
  }
  for (const auto& answer : panelAnswers) host.panels().answer(std::filesystem::path(answer));
  if (library) {
    host.defaults().setString(Controller::previousLibraryKey,
                              std::filesystem::absolute(*library).native());
  }
  host.controller().start();

  // Standard input is read on a thread of its own so that the main context keeps serving
  // requests (and their background work) while a line is awaited.
  std::thread reader([&host, &runtime] {
    std::string line;
    std::size_t number = 0;
    while (std::getline(std::cin, line)) {
      ++number;
      if (brisek::text::trimmed(line).empty()) continue;
      runtime.post([&host, line = std::move(line), number]() mutable {
        host.receive(number, std::move(line));
      });
      line.clear();
    }
    runtime.post([&host] { host.session.inputEnded = true; });
  });

  while (!host.finished()) {
    g_main_context_iteration(runtime.context(), TRUE);
    host.pump();
  }
  reader.join();
  bool ended = host.controller().stop();
  std::fflush(stdout);
  // Work that did not end in time must not meet the static objects that exit destroys.
  if (!ended) std::_Exit(0);
  return 0;
}
