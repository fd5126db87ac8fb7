/*
 * Runs the engine executable as a child process and judges it by exit status and standard output
 * alone. A helper starts the program and another builds the arguments that send its catalogue
 * traffic to a local HTTPS server. Each search test appends a provider and a title to those
 * arguments, runs the engine, and checks the parsed JSON or the failure status.
 */
#include <gtest/gtest.h>

#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/Json.h"
#include "HttpsTestServer.h"
#include "OnlineFixtures.h"

namespace brisek {
namespace {

using test::HttpsTestServer;
using Response = HttpsTestServer::Response;

// Throws when no result comes back, so gtest reports a failed test instead of the code
// dereferencing an empty value. The engine's own failure is not an error here: its exit status is
// returned for the caller to check.
ChildProcess::Result engine(const std::vector<std::string>& arguments) {
  ChildProcess::Options options;
  options.timeLimit = std::chrono::seconds(60);
  auto result = ChildProcess::run(BRISEK_ENGINE, arguments, options);
  if (!result) throw std::runtime_error("brisek-engine did not start");
  return *result;
}

/// The arguments that point the tool's catalogue hosts at the test server.
std::vector<std::string> serverArguments(const HttpsTestServer& server) {
  MetadataSettings settings = server.settings();
  // The hosts travel as one comma-separated argument, in pairs for films, books and store, so
  // their order matters. The certificate path is dereferenced, so the server's settings must have
  // it set.
  std::vector<std::string> out = {"metadata",
                                  "search",
                                  "--trust",
                                  settings.trustedCertificates->string(),
                                  "--hosts-from",
                                  settings.filmApiHost + "," + settings.filmSiteHost + "," +
                                      settings.bookApiHost + "," + settings.bookCoverHost + "," +
                                      settings.storeHost + "," + settings.storeCoverHost};
  for (const auto& rule : settings.connectTo) {
    out.push_back("--connect-to");
    out.push_back(rule);
  }
  return out;
}

TEST(MetadataCommand, SuggestPrintsTheDerivedQuery) {
  auto result =
      engine({"metadata", "suggest", "/media/Films/Some.Film.1999.1080p.BluRay.x264.mkv"});
  EXPECT_EQ(result.exitStatus, 0);
  auto query = json::parse(result.output);
  EXPECT_EQ(query["title"], "Some Film");
  EXPECT_EQ(query["year"], "1999");
}

TEST(MetadataCommand, SearchesTheStoreOnTheLocalServer) {
  HttpsTestServer server;
  server.setHandler([](const HttpsTestServer::Request& request) {
    if (request.path() == "/search/")
      return Response::html(test::onlineFixture("litres-search.html"));
    return Response::html("missing", 404);
  });
  auto arguments = serverArguments(server);
  // The provider and the title are positional, so they follow all the options.
  arguments.insert(arguments.end(), {"litres", "Another Title"});
  auto result = engine(arguments);
  ASSERT_EQ(result.exitStatus, 0);
  auto response = json::parse(result.output);
  ASSERT_EQ(response["matches"].size(), 4u);
  EXPECT_EQ(response["matches"][0]["details"]["provider"], "litres");
  EXPECT_EQ(response["bookTitle"], "Another Title");
  EXPECT_EQ(server.requests().at(0).query("q"), "Another Title");
}

TEST(MetadataCommand, SearchFailsWhenTheCatalogueIsUnreachable) {
  HttpsTestServer server;
  auto arguments = serverArguments(server);
  // Connections to every host go to a closed port.
  for (auto& argument : arguments) {
    if (argument.find(":443:127.0.0.1:") != std::string::npos) {
      argument = argument.substr(0, argument.rfind(':') + 1) + "1";
    }
  }
  arguments.insert(arguments.end(), {"openLibrary", "Some title"});
  auto result = engine(arguments);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(result.output.empty());
  // Status 1 means a search that failed for a provider the engine knows, while 2 marks a provider
  // name it does not accept.
  EXPECT_EQ(engine({"metadata", "search", "tmdb", "x"}).exitStatus, 1);
  EXPECT_EQ(engine({"metadata", "search", "nowhere", "x"}).exitStatus, 2);
}

}  // namespace
}  // namespace brisek
