// brisek: the media library's program. It shows the page in the main window and serves it with
// the controller; `brisek FOLDER` opens the library at FOLDER (in the running instance, when
// there is one).

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BrisekApp/Controller/Runtime.h"
#include "BrisekApp/Services/KeyFileDefaults.h"
#include "BrisekApp/Services/SecretServiceKeys.h"
#include "BrisekApp/Services/SystemMachine.h"
#include "BrisekApp/Services/SystemVolumes.h"
#include "BrisekApp/Shell/Application.h"
#include "BrisekCore/Support/LibraryMessages.h"

int main(int argc, char** argv) {
  using namespace brisek;
  LibraryMessages::route();
  Runtime& runtime = Runtime::standard();
  runtime.adoptCurrentThread();
  auto defaults = std::make_shared<KeyFileDefaults>(KeyFileDefaults::standardFile());
  int status = 0;
  bool stoppedInTime = true;
  std::optional<std::filesystem::path> relaunch;
  {
    Services services;
    services.defaults = defaults;
    services.machine = std::make_shared<SystemMachine>();
    services.volumes = std::make_shared<SystemVolumes>();
    services.keys = std::make_shared<SecretServiceKeys>();
    Application application(runtime, std::move(services), ApplicationSettings::standard());
    status = application.run(argc, argv);
    stoppedInTime = application.stoppedInTime();
    relaunch = application.relaunchProgram();
  }
  // The last change of the settings reaches the disk before the program ends.
  defaults->flush();
  // An installed update: its program takes this process's place (and its session bus name,
  // which this process gives up as it goes).
  if (relaunch) {
    std::string program = relaunch->string();
    char* arguments[] = {program.data(), nullptr};
    ::execv(program.c_str(), arguments);
  }
  // Work that did not end in time may still run on worker threads, which must not meet the
  // process's static objects destroyed.
  if (!stoppedInTime) ::_exit(status);
  return status;
}
