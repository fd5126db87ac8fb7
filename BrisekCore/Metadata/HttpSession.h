#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BrisekCore/Metadata/MetadataSettings.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

/// One HTTP reply as the catalogue clients see it: the status, the headers, the URL that finally
/// answered (after the redirects that were followed) and the whole body.
struct HttpReply {
  int status = 0;
  /// The URL of the request that produced this reply.
  std::string url;
  /// Header lines in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  /// The value of a header, its name compared without regard to case; repeated headers are
  /// joined with ", ". Absent when the reply has none.
  std::optional<std::string> header(std::string_view name) const;
  /// The media type of "Content-Type" in lower case without its parameters, or absent.
  std::optional<std::string> mimeType() const;

  /// The "Cache-Control" directives: lower-cased, split at ",", blanks and tabs trimmed, empty
  /// pieces dropped.
  std::vector<std::string> cacheDirectives() const;
  /// True when a directive begins with "no-store" or "no-cache".
  bool forbidsCaching() const;
  /// The seconds for which the reply stays fresh: the first "max-age=" directive (quotes around
  /// the number allowed) less a readable, non-negative "Age", not below 0. Absent when caching
  /// is forbidden, when there is no "max-age=", or when its number does not read, is not above 0
  /// or is infinite.
  std::optional<double> freshnessLifetime() const;
};

/// A GET request as the session sends it.
struct HttpRequest {
  Url url;
  /// Extra header lines; the values must be free of control characters.
  std::vector<std::pair<std::string, std::string>> headers{};
  /// The largest body accepted; the transfer is aborted as soon as more arrives.
  std::size_t bodyLimit = 0;
  /// The whole transfer, redirects included, must end within this many seconds.
  long totalTimeoutSeconds = 60;
  /// Whether the session's memory cache may answer and keep this request's reply.
  bool useCache = false;
  /// Decides every redirect hop (old URL, new URL). Without it no redirect is followed and the
  /// 3xx reply is returned as it is; a refused hop returns that 3xx reply too.
  std::function<bool(const Url& from, const Url& to)> redirectAllowed{};
  /// The most hops followed; the reply of the hop after the last allowed one is returned.
  int maxRedirects = 10;
  /// When set, the body of a successful (2xx) reply is handed to this function piece by piece
  /// as it arrives, on the calling thread, instead of being kept in the reply, so that a large
  /// download never sits in memory; `bodyLimit` still caps it. An exception from it ends the
  /// transfer and passes on to the caller. Such a request is never answered from the cache.
  std::function<void(std::string_view piece)> bodySink{};
};

/// The one HTTP client of the online catalogues, on libcurl: HTTPS only, certificates and host
/// names verified, no cookies, nothing written to disk, a connection-idle time-out of 15 seconds,
/// redirects never followed by libcurl itself but judged hop by hop by the request's own rule,
/// bodies capped while they arrive, and cancellation from the caller's stop token at any moment
/// of a transfer. Connections, TLS sessions and name look-ups are shared between transfers, and a
/// small memory cache (4,000,000 bytes) answers repeated requests while the server's "max-age"
/// allows.
///
/// Any thread may call `fetch`, several at once; the session must outlive its transfers.
/// `fetch` is virtual so that a test can wrap a real session and alter what it returns.
class HttpSession {
 public:
  /// The transfer did not produce a reply.
  class TransferError : public std::runtime_error {
   public:
    enum class Kind {
      failed,    ///< no connection, TLS failure, time-out, malformed reply
      tooLarge,  ///< the body passed the request's limit
    };
    TransferError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  static constexpr std::size_t memoryCacheCapacity = 4'000'000;
  static constexpr long idleTimeoutSeconds = 15;

  explicit HttpSession(const MetadataSettings& settings);
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  virtual ~HttpSession();

  /// Sends the request and follows the redirects its rule allows. Throws `CancellationError`
  /// when `stop` is triggered (at once, even in the middle of a transfer), `TransferError`
  /// otherwise; `std::invalid_argument` for a header value with a control character, before
  /// anything is sent.
  virtual HttpReply fetch(const HttpRequest& request, std::stop_token stop);

 private:
  struct Shared;
  struct CacheEntry {
    HttpReply reply;
    double storedAt = 0;    // monotonic seconds
    double freshUntil = 0;  // monotonic seconds
    std::size_t bytes = 0;
    std::uint64_t order = 0;
  };

  HttpReply fetchOne(const Url& url, const HttpRequest& request, std::stop_token& stop);
  std::optional<HttpReply> cached(const std::string& key);
  void remember(const std::string& key, const HttpReply& reply);

  MetadataSettings settings_;
  std::unique_ptr<Shared> shared_;
  std::mutex cacheMutex_;
  std::map<std::string, CacheEntry> cache_;  // guarded by cacheMutex_
  std::size_t cacheBytes_ = 0;               // guarded by cacheMutex_
  std::uint64_t cacheOrder_ = 0;             // guarded by cacheMutex_
};

}  // namespace brisek
