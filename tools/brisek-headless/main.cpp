// brisek-headless: drives the page bridge without a window. Each line of standard input is one
// page request (a JSON object with "command"), posted from the main frame; each reply is written
// as one JSON line as soon as it comes, tagged with the number of its request's line (from 1), so
// replies may come out of order. Blank lines are skipped but counted. The program ends when the
// input has ended and every request has been answered.

#include <glib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "BrisekApp/Controller/MainContext.h"
#include "BrisekCore/Support/LibraryMessages.h"
#include "BrisekCore/Support/Text.h"
#include "HeadlessPage.h"

namespace {

struct Session {
  std::size_t outstanding = 0;
  bool inputEnded = false;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace brisek;
  LibraryMessages::route();
  if (argc > 1) {
    std::string argument = argv[1];
    if (argument == "--version") {
      std::cout << "brisek-headless " << BRISEK_VERSION << "\n";
      return 0;
    }
    std::cerr << "usage: brisek-headless < requests\n"
                 "  reads one JSON request per line and writes one JSON reply per line\n";
    return argument == "--help" || argument == "-h" ? 0 : 2;
  }

  MainContext::adoptCurrentThread();
  tool::HeadlessPage page;
  PageBridge bridge(tool::headlessExecutor(page));
  Session session;

  // Standard input is read on a thread of its own so that the main context keeps serving
  // requests (and their background work) while a line is awaited.
  std::thread reader([&bridge, &page, &session] {
    std::string line;
    std::size_t number = 0;
    while (std::getline(std::cin, line)) {
      ++number;
      if (text::trimmed(line).empty()) continue;
      MainContext::post([&bridge, &page, &session, line = std::move(line), number] {
        ++session.outstanding;
        bridge.receiveText(line, true, [&page, &session, number](PageReply reply) {
          page.reply(number, reply);
          --session.outstanding;
        });
      });
      line.clear();
    }
    MainContext::post([&session] { session.inputEnded = true; });
  });

  while (!(session.inputEnded && session.outstanding == 0)) {
    g_main_context_iteration(MainContext::context(), TRUE);
  }
  reader.join();
  return 0;
}
