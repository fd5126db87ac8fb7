#pragma once

// A real HTTPS server on 127.0.0.1 for the tests of the online catalogues. It makes its own
// certificate at start (a self-signed EC key whose names are the catalogue hosts of
// `settings()`), answers each request through a handler the test sets, and records what it
// received. `settings()` points every catalogue host at it with libcurl's connect-to overrides
// and trusts only its certificate, so URLs keep their host names and carry no port.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BrisekCore/Metadata/MetadataSettings.h"
#include "TempDir.h"

namespace brisek::test {

class HttpsTestServer {
 public:
  struct Request {
    std::string method;
    /// The request target: path and query.
    std::string target;
    /// Header names in lower case.
    std::map<std::string, std::string> headers;
    /// Seconds on the monotonic clock when the request line arrived.
    double receivedAt = 0;

    std::string host() const;
    std::string path() const;
    /// The percent-decoded value of a query item, or empty.
    std::string query(const std::string& name) const;
    bool hasQuery(const std::string& name) const;
  };

  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    /// When set, the body is sent in pieces of this many bytes with `pause` between them.
    std::size_t chunk = 0;
    std::chrono::milliseconds pause{0};
    /// When set, no "Content-Length" is sent: the body ends when the connection closes.
    bool withoutLength = false;
    /// When set, the body is this file's content, read and sent piece by piece (`body` is
    /// ignored), so that a large body never sits in the server's memory.
    std::filesystem::path bodyFile{};

    static Response json(std::string body, int status = 200);
    static Response html(std::string body, int status = 200);
    /// A PNG image of one pixel.
    static Response png();
    static Response redirect(const std::string& location, int status = 302);
  };

  using Handler = std::function<Response(const Request&)>;

  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  void setHandler(Handler handler);
  std::vector<Request> requests() const;
  int port() const { return port_; }

  /// The catalogue hosts, all served here.
  static MetadataSettings hosts();
  /// The update host, served here too.
  static constexpr const char* updateHost = "updates.brisek.test";
  /// `hosts()` with the connect-to overrides and the trust of this server's certificate.
  MetadataSettings settings() const;

 private:
  void acceptLoop();
  void serve(int fd);

  TempDir dir_;
  std::filesystem::path certificate_;
  void* context_ = nullptr;  // SSL_CTX*
  int listener_ = -1;
  int port_ = 0;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  Handler handler_;                       // guarded by mutex_
  std::vector<Request> requests_;         // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
};

}  // namespace brisek::test
