// brisek-engine: a developer program that drives the engine without a window.

#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>

#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/LibraryMessages.h"
#include "Command.h"

namespace brisek::tool {

namespace {

// The map is created on first use because registrations are namespace-scope objects in several
// source files, whose constructors run before main in no fixed order across files. A plain global
// map might not exist yet when the first of them runs.
std::map<std::string, Command>& table() {
  static std::map<std::string, Command> commands;
  return commands;
}

void printHelp(std::ostream& out) {
  out << "usage: brisek-engine COMMAND [ARGUMENTS]\n\ncommands:\n";
  for (const auto& [name, command] : table()) {
    out << "  " << name << (command.usage.empty() ? "" : " " + command.usage) << "\n      "
        << command.summary << "\n";
  }
  out << "  --version\n      prints the version\n";
}

}  // namespace

// The name is stored twice, as the key and in the entry, where error messages take it from.
// emplace keeps the first entry if a name is registered again.
Command::Registration::Registration(std::string name, std::string usage, std::string summary,
                                    Run run) {
  table().emplace(name, Command{name, std::move(usage), std::move(summary), std::move(run)});
}

const std::map<std::string, Command>& Command::all() { return table(); }

}  // namespace brisek::tool

int main(int argc, char** argv) {
  using namespace brisek::tool;
  brisek::LibraryMessages::route();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h") {
    // Help that was asked for goes to standard output with status 0; a missing command is a usage
    // error, so the same text goes to standard error with status 2.
    printHelp(arguments.empty() ? std::cerr : std::cout);
    return arguments.empty() ? 2 : 0;
  }
  if (arguments[0] == "--version") {
    std::cout << "brisek-engine " << BRISEK_VERSION << "\n";
    return 0;
  }
  auto it = Command::all().find(arguments[0]);
  if (it == Command::all().end()) {
    std::cerr << "brisek-engine: unknown command '" << arguments[0] << "'\n";
    printHelp(std::cerr);
    return 2;
  }
  const Command& command = it->second;
  // The command sees only its own arguments, so its index 0 is the word after its name.
  arguments.erase(arguments.begin());
  // Usage errors return 2 with the usage line; the other handlers fall through to 1.
  // std::exception has to stay last, since it is a base of system_error and would catch it first.
  try {
    return command.run(arguments);
  } catch (const UsageError& error) {
    std::cerr << "brisek-engine " << command.name << ": " << error.message << "\nusage: brisek-engine "
              << command.name << " " << command.usage << "\n";
    return 2;
  } catch (const brisek::BrisekError& error) {
    std::cerr << "brisek-engine " << command.name << ": " << error.errorDescription() << "\n";
  } catch (const brisek::CancellationError&) {
    std::cerr << "brisek-engine " << command.name << ": cancelled\n";
  } catch (const std::system_error& error) {
    std::cerr << "brisek-engine " << command.name << ": " << error.code().message() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "brisek-engine " << command.name << ": " << error.what() << "\n";
  }
  return 1;
}
