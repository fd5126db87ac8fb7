#pragma once

// The command table of brisek-engine. Each command lives in its own file and registers itself
// with a static `Command::Registration`, so that adding one touches no other file.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace brisek::tool {

struct Command {
  using Run = std::function<int(const std::vector<std::string>& arguments)>;

  std::string name;
  std::string usage;    // the arguments, as shown by --help
  std::string summary;  // one line
  Run run;

  /// Registers a command at start-up.
  struct Registration {
    Registration(std::string name, std::string usage, std::string summary, Run run);
  };

  static const std::map<std::string, Command>& all();
};

/// A usage error: main prints it with the command's usage line and exits with 2.
struct UsageError {
  std::string message;
};

}  // namespace brisek::tool
