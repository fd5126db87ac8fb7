#pragma once

// The command table of brisek-engine. Each command lives in its own file and registers itself
// with a static `Command::Registration`, so that adding one touches no other file.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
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

/// The integer written in `text`, whole; a `UsageError` for anything else.
inline std::int64_t integerArgument(const std::string& text) {
  try {
    std::size_t used = 0;
    long long value = std::stoll(text, &used);
    if (used != text.size()) throw UsageError{"not a number: " + text};
    return value;
  } catch (const std::logic_error&) {
    throw UsageError{"not a number: " + text};
  }
}

/// Keeps `value` alive until the process ends, without ever destroying it. For the large
/// results a command is done with just before it returns: the process's exit gives their memory
/// back at once, where destroying them piece by piece (a snapshot of a million entries) takes a
/// tenth of the whole run. They stay reachable from a static pointer, so leak checkers do not
/// count them.
template <class T>
void keepUntilExit(T&& value) {
  using Value = std::decay_t<T>;
  static auto* kept = new std::vector<std::unique_ptr<Value>>();
  kept->push_back(std::make_unique<Value>(std::forward<T>(value)));
}

}  // namespace brisek::tool
