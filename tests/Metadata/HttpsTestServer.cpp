/*
 * Runs a small HTTPS server on a free loopback port for the tests. The constructor makes a
 * certificate, opens the listener and starts an accepting thread, which gives each connection a
 * thread of its own. Those threads parse requests, record them, call the current handler and write
 * its response. The handler, the recorded requests and the list of threads are shared under one
 * mutex, while an atomic flag and a pipe bring the threads down. The destructor joins them, so a
 * handler has to return for a test to end.
 */
#include "HttpsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "BrisekCore/Support/Clock.h"
#include "BrisekCore/Support/Url.h"

namespace brisek::test {

namespace {

[[noreturn]] void opensslFailure(const char* what) {
  throw std::runtime_error(std::string("test server: ") + what);
}

/// A self-signed certificate for the given names, written as PEM to `certPath` and `keyPath`.
void makeCertificate(const std::vector<std::string>& names, const std::filesystem::path& certPath,
                     const std::filesystem::path& keyPath) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) opensslFailure("key generation");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 version 3, which the extensions below
  // need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(::time(nullptr)));
  // Both times are offsets in seconds from now: valid since an hour ago, which tolerates a small
  // clock difference, and for another 24 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Brisek test server"), -1, -1,
                             0);
  // The issuer is the subject itself, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, subject);
  // Gives the form OpenSSL reads for alternative names, such as "DNS:films.test,DNS:books.test".
  // Clients check the host name against these entries, so a host left out would fail the TLS
  // handshake on the client's side.
  std::string alt;
  for (const auto& name : names) {
    if (!alt.empty()) alt += ",";
    alt += "DNS:" + name;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate act as its own authority when a client is given it
  // as the one to trust.
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, alt},
        std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
        std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (extension == nullptr) opensslFailure("certificate extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed. The -1 appends
    // it at the end.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last, since the signature covers the fields and extensions set above and a later
  // change would break it.
  if (X509_sign(cert, key, EVP_sha256()) == 0) opensslFailure("signing");
  FILE* out = std::fopen(certPath.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(keyPath.c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Both the certificate's names and the connect-to list are built from this, so a host added here
// gets both. "elsewhere.test" belongs to no catalogue and lets a test use a foreign host that
// still leads to this server.
std::vector<std::string> allHosts(const MetadataSettings& settings) {
  std::vector<std::string> names = {settings.filmApiHost, settings.filmSiteHost,
                                    settings.bookApiHost, settings.bookCoverHost,
                                    settings.storeHost,   settings.storeCoverHost};
  for (const auto& host : settings.filmPosterHosts) names.push_back(host);
  names.push_back("elsewhere.test");
  names.push_back(HttpsTestServer::updateHost);
  return names;
}

// Repeats until everything is out, and returns false once the connection fails. Empty input
// returns true without calling SSL_write, which matters for replies with no body, such as
// redirects.
bool writeAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int written = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string reasonText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// The parser in serve() stores header names in lower case, so this one spelling is enough.
std::string HttpsTestServer::Request::host() const {
  auto it = headers.find("host");
  return it == headers.end() ? std::string() : it->second;
}

// Without a "?" find() gives npos, and substr() then keeps the whole target.
std::string HttpsTestServer::Request::path() const { return target.substr(0, target.find('?')); }

// An item without "=" counts too. This tells an item with an empty value from one that is absent,
// which query() cannot, as it returns an empty string for both.
bool HttpsTestServer::Request::hasQuery(const std::string& name) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return false;
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    if (Url::percentDecode(item.substr(0, item.find('='))) == name) return true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

// The first item with the name wins.
std::string HttpsTestServer::Request::query(const std::string& name) const {
  auto mark = target.find('?');
  if (mark == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(mark + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    auto eq = item.find('=');
    if (Url::percentDecode(item.substr(0, eq)) == name) {
      if (eq == std::string_view::npos) return {};
      std::string value(item.substr(eq + 1));
      // Plus signs become spaces before the percent-decoding. For "a+b%2Bc" this gives "a b+c";
      // the other way round the encoded plus would turn into a space as well.
      for (char& c : value) {
        if (c == '+') c = ' ';
      }
      return Url::percentDecode(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

HttpsTestServer::Response HttpsTestServer::Response::json(std::string body, int status) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpsTestServer::Response HttpsTestServer::Response::png() {
  // The length is passed because the image contains zero bytes, and a string built from the bare
  // pointer would end at the first of them.
  static const std::string image(
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
      "\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60"
      "\xf8\x5f\x0f\x00\x02\x87\x01\x80\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
      "\x82",
      70);
  return Response{200, {{"Content-Type", "image/png"}}, image};
}

HttpsTestServer::Response HttpsTestServer::Response::html(std::string body, int status) {
  return Response{status, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}

HttpsTestServer::Response HttpsTestServer::Response::redirect(const std::string& location,
                                                              int status) {
  return Response{status, {{"Location", location}}, ""};
}

// The names lie under .test, a domain reserved for testing, so a request that misses the
// connect-to overrides finds no real site.
MetadataSettings HttpsTestServer::hosts() {
  MetadataSettings settings;
  settings.filmApiHost = "api.films.test";
  settings.filmSiteHost = "films.test";
  settings.filmPosterHosts = {"posters1.films.test", "posters2.films.test", "posters3.films.test",
                              "posters4.films.test", "posters5.films.test"};
  settings.bookApiHost = "books.test";
  settings.bookCoverHost = "covers.books.test";
  settings.storeHost = "store.test";
  settings.storeCoverHost = "cdn.store.test";
  settings.makerAddress = "https://brisek.test";
  return settings;
}

HttpsTestServer::HttpsTestServer() {
  // A client that goes away mid-reply must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  certificate_ = dir_.path() / "server.pem";
  auto keyPath = dir_.path() / "server.key";
  makeCertificate(allHosts(hosts()), certificate_, keyPath);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_file(ctx, certificate_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
    opensslFailure("TLS context");
  }
  context_ = ctx;

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays zero, so the system picks a free one and several servers can run at once.
  // getsockname() then tells which port it was. Binding to loopback keeps the server out of reach
  // of other machines.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  // Answers requests that arrive before a test has set its own handler.
  handler_ = [](const Request&) { return Response{404, {}, "not found"}; };
  // Started last, because the thread uses the listener, the pipe and, through its connections, the
  // context and the handler without waiting for them.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  // The flag is set before the byte is written, and the byte is needed because acceptLoop() sleeps
  // in poll() without a timeout. Once the accepting thread is joined, no further connection thread
  // can be added.
  stopping_ = true;
  char byte = 1;
  [[maybe_unused]] auto ignored = ::write(wakeWrite_, &byte, 1);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    // The threads are moved out so that they are joined without the mutex. A connection thread
    // takes it to record a request, so joining with it held could block forever.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  // Freed after the joins, as the connection threads create their TLS sessions from this context.
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

// Takes effect from the next request, even on a connection that is already open, because serve()
// copies the handler anew for each request.
void HttpsTestServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// Returns a copy, since connection threads may append meanwhile. A request is recorded before its
// handler runs, so a client that has its answer will find the request here.
std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

MetadataSettings HttpsTestServer::settings() const {
  MetadataSettings settings = hosts();
  for (const auto& host : allHosts(settings)) {
    settings.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
  }
  settings.trustedCertificates = certificate_;
  return settings;
}

void HttpsTestServer::acceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // An interrupted poll() is simply tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Finished threads stay in the list until the destructor joins them. A new thread that wants
    // the mutex waits until this scope ends.
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one connection from handshake to close: collect bytes up to the empty line, parse the
// head, record the request, answer, and start over. A request is taken to end with its head, as a
// GET does.
void HttpsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, fd);
  // Keep-alive: a client may send several requests on one connection.
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    while (!stopping_) {
      // Searched before reading, since the last read may already have brought the next request
      // along.
      auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd pfd{fd, POLLIN, 0};
        // Decrypted bytes may wait inside OpenSSL where poll() cannot see them, hence the
        // SSL_pending() check first. The timeout of 200 ms lets the loop notice stopping_ on an
        // idle connection.
        if (SSL_pending(ssl) == 0 && ::poll(&pfd, 1, 200) == 0) continue;
        char chunk[4096];
        int read = SSL_read(ssl, chunk, sizeof chunk);
        if (read <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(read));
        continue;
      }
      std::string head = buffer.substr(0, end);
      // Drops the head and the four bytes of the empty line, and keeps whatever follows for the
      // next round.
      buffer.erase(0, end + 4);
      Request request;
      request.receivedAt = monotonicSeconds();
      std::string_view rest = head;
      auto lineEnd = rest.find("\r\n");
      std::string_view line = rest.substr(0, lineEnd);
      auto firstSpace = line.find(' ');
      // In "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
      // position 4: "/a?b".
      auto secondSpace = line.find(' ', firstSpace + 1);
      request.method = std::string(line.substr(0, firstSpace));
      request.target = std::string(line.substr(firstSpace + 1, secondSpace - firstSpace - 1));
      while (lineEnd != std::string_view::npos) {
        rest.remove_prefix(lineEnd + 2);
        // Moved on before the colon check, so skipping a line without a colon cannot repeat it.
        // When a header name occurs twice, the later value replaces the earlier one.
        lineEnd = rest.find("\r\n");
        std::string_view header = rest.substr(0, lineEnd);
        auto colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(header.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers[name] = std::string(value);
      }
      Handler handler;
      {
        // The handler is copied under the lock and called outside it, so a slow one holds up
        // neither other connections nor setHandler(). Handlers can therefore run on several
        // threads at once, and state they share needs its own protection.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
      }
      Response response = handler(request);
      std::FILE* bodyFile = nullptr;
      if (!response.bodyFile.empty()) {
        bodyFile = std::fopen(response.bodyFile.c_str(), "rb");
        response.body.clear();
      }
      std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                        reasonText(response.status) + "\r\n";
      for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
      // With no length given, the client takes the closing of the connection as the end of the
      // body, so the loop is left after such a reply.
      if (response.withoutLength) {
        out += "Connection: close\r\n\r\n";
      } else {
        // On a connection that stays open, this length is the client's only sign of where the body
        // ends.
        std::uintmax_t length = response.body.size();
        if (bodyFile != nullptr) length = std::filesystem::file_size(response.bodyFile);
        out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
      }
      bool ok = writeAll(ssl, out);
      if (ok && bodyFile != nullptr) {
        std::vector<char> piece(1 << 16);
        while (ok && !stopping_) {
          std::size_t read = std::fread(piece.data(), 1, piece.size(), bodyFile);
          if (read == 0) break;
          ok = writeAll(ssl, std::string_view(piece.data(), read));
        }
      } else if (ok && response.chunk == 0) {
        ok = writeAll(ssl, response.body);
      } else if (ok) {
        std::string_view body = response.body;
        while (ok && !body.empty() && !stopping_) {
          // The last piece may be shorter: 2,500 bytes in chunks of 1,000 go out as 1,000, 1,000
          // and 500.
          std::size_t size = std::min(response.chunk, body.size());
          ok = writeAll(ssl, body.substr(0, size));
          body.remove_prefix(size);
          // The pause is slept in steps of 10 ms, so that a long one does not hold up the
          // destructor.
          auto until = std::chrono::steady_clock::now() + response.pause;
          while (std::chrono::steady_clock::now() < until && !stopping_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }
      if (bodyFile != nullptr) std::fclose(bodyFile);
      if (!ok || response.withoutLength) break;
    }
  }
  // Sends the TLS close notice, which lets a client tell a body that ended from one that was cut
  // off.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace brisek::test
