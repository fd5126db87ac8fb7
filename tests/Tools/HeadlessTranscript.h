#pragma once

// Runs brisek-headless as a program on a transcript of input lines and reads its output lines
// back as JSON values: the way each controller command is tested as the page would use it.
// `runHeadless` hands over the whole transcript at once; `HeadlessSession` talks with the
// program a line at a time, for transcripts that wait on what the program answers (polling
// progress) or change files between requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/Json.h"

namespace brisek::test {

struct HeadlessRun {
  int status = -1;
  /// Every output line, parsed, in the order written.
  std::vector<json::Value> lines;

  /// The reply to input line `number` (from 1); null when there is none.
  json::Value reply(std::size_t number) const {
    for (const auto& line : lines) {
      if (line.contains("line") && line["line"] == number) return line;
    }
    return nullptr;
  }
  /// The position of the reply to input line `number` among the output lines, or -1.
  int position(std::size_t number) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].contains("line") && lines[i]["line"] == number) return static_cast<int>(i);
    }
    return -1;
  }
};

/// Runs the program with `arguments`, its standard input being `input` (one line each).
inline HeadlessRun runHeadless(const std::vector<std::string>& arguments,
                               const std::vector<std::string>& input,
                               const std::filesystem::path& scratch) {
  auto script = scratch / "transcript.in";
  {
    std::ofstream out(script);
    for (const auto& line : input) out << line << "\n";
  }
  // The host reads its standard input, which the child-process helper leaves on the null device:
  // a shell of the test hands it the transcript.
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" < \"$BRISEK_TRANSCRIPT\"",
                                 BRISEK_HEADLESS_PROGRAM};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  ChildProcess::Options options;
  options.timeLimit = std::chrono::seconds(60);
  options.outputLimit = 64 << 20;
  options.environment = {"LC_ALL=C.UTF-8", "BRISEK_TRANSCRIPT=" + script.native()};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    options.environment.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  auto result = ChildProcess::run("/bin/sh", shell, options);
  HeadlessRun run;
  if (!result || !result->exitStatus) return run;
  run.status = *result->exitStatus;
  std::size_t start = 0;
  while (start < result->output.size()) {
    std::size_t end = result->output.find('\n', start);
    if (end == std::string::npos) end = result->output.size();
    std::string line = result->output.substr(start, end - start);
    if (!line.empty()) {
      try {
        run.lines.push_back(json::parse(line));
      } catch (const json::DecodingError&) {
        ADD_FAILURE() << "not a JSON line: " << line;
      }
    }
    start = end + 1;
  }
  return run;
}

/// brisek-headless running as a child with its standard input and output on pipes: each
/// `request` writes one line and reads output lines until the reply to that line has come.
/// Every output line read is kept in `lines`, hooks included. Standard error is the test's.
class HeadlessSession {
 public:
  explicit HeadlessSession(const std::vector<std::string>& arguments) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<std::string> words{BRISEK_HEADLESS_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment{"LC_ALL=C.UTF-8"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, BRISEK_HEADLESS_PROGRAM, &actions, nullptr, argv.data(),
                      envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    in_ = input[1];
    out_ = output[0];
  }
  ~HeadlessSession() {
    finish();
    if (out_ >= 0) ::close(out_);
  }
  HeadlessSession(const HeadlessSession&) = delete;
  HeadlessSession& operator=(const HeadlessSession&) = delete;

  bool started() const { return pid_ > 0; }

  /// Writes one input line (a request or a control line); answers its number.
  std::size_t send(const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t written = 0; written < text.size();) {
      ssize_t done = ::write(in_, text.data() + written, text.size() - written);
      if (done <= 0) break;
      written += static_cast<std::size_t>(done);
    }
    return ++sent_;
  }
  /// Writes a request and waits for its reply line; null when none came in time.
  json::Value request(const std::string& line) {
    std::size_t number = send(line);
    for (;;) {
      for (std::size_t i = checked_; i < lines.size(); ++i) {
        if (lines[i].contains("line") && lines[i]["line"] == number) return lines[i];
      }
      checked_ = lines.size();
      if (!readLine()) {
        ADD_FAILURE() << "no reply to " << line;
        return nullptr;
      }
    }
  }
  /// The value of a request's reply, failing the test on an error reply.
  json::Value value(const std::string& line) {
    json::Value reply = request(line);
    EXPECT_TRUE(reply.contains("value")) << line << " answered " << reply.dump();
    return reply.contains("value") ? reply["value"] : json::Value();
  }
  /// Sends `line` again and again (a few milliseconds apart) until `done` holds for its value;
  /// answers the last value, or null after the time limit.
  json::Value poll(const std::string& line, const std::function<bool(const json::Value&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    while (std::chrono::steady_clock::now() < deadline) {
      json::Value answer = value(line);
      if (done(answer)) return answer;
      ::usleep(5000);
    }
    ADD_FAILURE() << "polling " << line << " did not end";
    return nullptr;
  }

  /// Ends the input, reads what is left and waits for the program; answers its exit status.
  int finish() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    while (readLine()) {
    }
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return status_;
  }

  /// Every output line read so far, parsed, in the order written.
  std::vector<json::Value> lines;

 private:
  // Reads until one more whole line has come; false at the end of output or after the limit
  // (the program is then killed).
  bool readLine() {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.empty()) continue;
        try {
          lines.push_back(json::parse(line));
        } catch (const json::DecodingError&) {
          ADD_FAILURE() << "not a JSON line: " << line;
        }
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      if (out_ < 0 || left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        if (pid_ > 0 && left.count() <= 0) ::kill(pid_, SIGKILL);
        return false;
      }
      char block[65536];
      ssize_t got = ::read(out_, block, sizeof block);
      if (got <= 0) return false;
      buffer_.append(block, static_cast<std::size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
  std::size_t sent_ = 0;
  std::size_t checked_ = 0;
  std::string buffer_;
  std::chrono::seconds limit_{60};
};

/// The options that send brisek-headless's Open Library requests, covers included, to the local
/// test server whose settings are `hosts`, trusting its certificate.
inline std::vector<std::string> bookCatalogueOptions(const MetadataSettings& hosts) {
  std::vector<std::string> options{"--metadata-host", "bookApi=" + hosts.bookApiHost,
                                   "--metadata-host", "bookCover=" + hosts.bookCoverHost,
                                   "--trust",         hosts.trustedCertificates->native()};
  for (const auto& rule : hosts.connectTo) {
    options.push_back("--connect-to");
    options.push_back(rule);
  }
  return options;
}

}  // namespace brisek::test
