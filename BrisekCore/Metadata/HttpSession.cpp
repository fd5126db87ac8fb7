/*
 * Fetches HTTPS resources with libcurl on the calling thread and keeps fresh replies in a bounded
 * memory cache. `fetch` checks the request headers, tries the cache, then calls `fetchOne` for
 * each hop, following redirects itself so that the caller's rule can judge each target. `fetchOne`
 * runs one transfer, whose callbacks fill a `Transfer` on its stack. One mutex guards the cache,
 * while the data that transfers share inside libcurl is guarded by the locks of `Shared`.
 */
#include "BrisekCore/Metadata/HttpSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <exception>
#include <cmath>
#include <cstdlib>

#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/Clock.h"

namespace brisek {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view text, std::string_view blanks) {
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

/// Reads the whole text as a floating-point number (strtod's forms, no surrounding blanks).
std::optional<double> readDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  // strtod stops at the first character it cannot use, so "60s" ends one short and is refused,
  // rather than read as 60.
  if (end != begin + text.size()) return std::nullopt;
  return value;
}

// A line break inside a header would start a new header line on the wire, and `fetch` also
// separates the parts of its cache keys with one. The bytes are read as unsigned, so that those of
// non-ASCII text are not taken for negative values below 0x20.
bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the libcurl callbacks know of one transfer. Its address is handed to libcurl, so it must
// stay in place until the transfer has ended.
struct Transfer {
  HttpReply reply;
  std::size_t limit = 0;
  bool tooLarge = false;
  /// The status of the latest status line, read as the headers arrive.
  int status = 0;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::size_t sunk = 0;
  std::exception_ptr sinkFailure;
};

// Takes one piece of the body. Returning fewer bytes than were offered makes libcurl end the
// transfer, and `tooLarge` or `sinkFailure` then tells `fetchOne` why.
size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  // Only a successful reply's body goes to the sink; a redirect's or an error's stays in the
  // reply, as without one.
  bool sinking = transfer->sink != nullptr && transfer->status >= 200 && transfer->status < 300;
  // A body of exactly `limit` bytes passes: with a limit of 100 and 90 received, a piece of 10 is
  // taken and one of 11 aborts.
  std::size_t received = sinking ? transfer->sunk : transfer->reply.body.size();
  if (received + bytes > transfer->limit) {
    transfer->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  if (!sinking) {
    transfer->reply.body.append(data, bytes);
    return bytes;
  }
  try {
    (*transfer->sink)(std::string_view(data, bytes));
  } catch (...) {
    // No exception may cross libcurl's C frames: it is kept and thrown after the transfer.
    transfer->sinkFailure = std::current_exception();
    return 0;
  }
  transfer->sunk += bytes;
  return bytes;
}

// Called by libcurl with one complete header line at a time, the status line and the closing blank
// line included. Lines without a name before a colon are skipped, and repeated names stay separate
// entries for `HttpReply::header` to join.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply) starts a new set of headers.
    transfer->reply.headers.clear();
    auto space = line.find(' ');
    transfer->status = 0;
    // The code is the three characters after the first space: in "HTTP/2 200" the space is at 6,
    // so at least 10 characters are needed. Otherwise the status stays 0 and no body goes to the
    // sink.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      std::string_view code = line.substr(space + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        transfer->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return bytes;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return bytes;
  transfer->reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trimBlanks(line.substr(colon + 1), " \t")));
  return bytes;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

HeaderList appendLine(HeaderList list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  // Released only after success: on failure `list` still owns the old lines and frees them, while
  // after success `grown` stands for the same lines, which must not be freed twice.
  list.release();
  return HeaderList(grown);
}

}  // namespace

// ---- HttpReply ---------------------------------------------------------------------------------

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Repeated headers are joined in order of arrival, so "private" and "max-age=60" become
  // "private, max-age=60", which `cacheDirectives` can split again.
  std::optional<std::string> value;
  for (const auto& [key, text] : headers) {
    if (!equalsIgnoringCase(key, name)) continue;
    if (value) {
      value->append(", ").append(text);
    } else {
      value = text;
    }
  }
  return value;
}

std::optional<std::string> HttpReply::mimeType() const {
  auto type = header("Content-Type");
  if (!type) return std::nullopt;
  std::string_view text = *type;
  // Drops the parameters: "Text/HTML; charset=utf-8" ends up as "text/html". Without a ';' the
  // whole text is kept.
  text = trimBlanks(text.substr(0, text.find(';')), " \t");
  if (text.empty()) return std::nullopt;
  return asciiLower(text);
}

std::vector<std::string> HttpReply::cacheDirectives() const {
  std::string control = asciiLower(header("Cache-Control").value_or(""));
  std::vector<std::string> directives;
  std::string_view rest = control;
  // Each round takes the text up to the next comma; the last round finds none and takes the rest.
  // Blank pieces are dropped, so "Max-Age=60, ,Private" gives "max-age=60" and "private".
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = trimBlanks(rest.substr(0, comma), " \t");
    if (!piece.empty()) directives.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return directives;
}

bool HttpReply::forbidsCaching() const {
  for (const auto& directive : cacheDirectives()) {
    // A prefix match also catches the form with an argument, such as no-cache="set-cookie".
    if (directive.starts_with("no-store") || directive.starts_with("no-cache")) return true;
  }
  return false;
}

std::optional<double> HttpReply::freshnessLifetime() const {
  auto directives = cacheDirectives();
  // The whole list is searched for a ban first, so "max-age=60, no-store" gives nothing, whatever
  // the order.
  for (const auto& directive : directives) {
    if (directive.starts_with("no-store") || directive.starts_with("no-cache")) {
      return std::nullopt;
    }
  }
  for (const auto& directive : directives) {
    if (!directive.starts_with("max-age=")) continue;
    std::string_view number = std::string_view(directive).substr(8);
    while (!number.empty() && number.front() == '"') number.remove_prefix(1);
    while (!number.empty() && number.back() == '"') number.remove_suffix(1);
    auto maxAge = readDouble(std::string(number));
    // Written as !(x > 0) so that a NaN, which strtod reads from "nan", is refused as well.
    if (!maxAge || !(*maxAge > 0) || std::isinf(*maxAge)) return std::nullopt;
    auto age = readDouble(header("Age").value_or("0"));
    // Time already spent in caches on the way counts: max-age 3600 with Age 600 leaves 3000, and
    // Age 4000 leaves 0. An unreadable or negative Age is ignored.
    if (age && *age >= 0) return std::max(0.0, *maxAge - *age);
    return *maxAge;
  }
  return std::nullopt;
}

// ---- HttpSession -------------------------------------------------------------------------------

/// The libcurl share object through which all transfers of a session reuse connections, TLS
/// sessions and name look-ups; libcurl asks for one lock per kind of shared data.
struct HttpSession::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) throw std::runtime_error("libcurl could not be initialised");
    share = curl_share_init();
    if (share == nullptr) throw std::bad_alloc();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // The mutexes are members, so they still exist while curl_share_cleanup runs and may take them.
  ~Shared() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<Shared*>(context)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* context) {
    static_cast<Shared*>(context)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpSession::HttpSession(const MetadataSettings& settings)
    : settings_(settings), shared_(std::make_unique<Shared>()) {}

HttpSession::~HttpSession() = default;

HttpReply HttpSession::fetch(const HttpRequest& request, std::stop_token stop) {
  for (const auto& [name, value] : request.headers) {
    if (hasControlCharacter(name) || hasControlCharacter(value) ||
        name.find(':') != std::string::npos) {
      throw std::invalid_argument("a request header holds a control character");
    }
  }
  // Stays empty when the request does not use the cache, and `remember` is then skipped too. A
  // body given to a sink is not in the reply, so there would be nothing to store.
  std::string cacheKey;
  if (request.useCache && !request.bodySink) {
    cacheKey = request.url.text();
    for (const auto& [name, value] : request.headers) {
      // The headers belong to the key because the same address may answer differently to other
      // ones. As control characters were refused above, a line break within this part can only be
      // a separator.
      cacheKey.append("\n").append(asciiLower(name)).append(":").append(value);
    }
    if (auto reply = cached(cacheKey)) return *reply;
  }

  Url current = request.url;
  int hops = 0;
  while (true) {
    checkCancellation(stop);
    HttpReply reply = fetchOne(current, request, stop);
    // With `maxRedirects` at 2, the redirects at hops 0 and 1 may be followed and a third is
    // returned as it is. Without a `redirectAllowed` function none is followed.
    if (!isRedirect(reply.status) || !request.redirectAllowed || hops >= request.maxRedirects) {
      // Only a reply from the first address is stored, since the key names that address and not
      // the one a redirect led to.
      if (!cacheKey.empty() && hops == 0) remember(cacheKey, reply);
      return reply;
    }
    auto location = reply.header("Location");
    std::optional<Url> next = location ? current.resolve(*location) : std::nullopt;
    // A redirect without a usable target, or one the caller refuses, is returned as a normal reply
    // with its 3xx status, not as an error.
    if (!next || !request.redirectAllowed(current, *next)) return reply;
    current = *next;
    ++hops;
  }
}

HttpReply HttpSession::fetchOne(const Url& url, const HttpRequest& request,
                                std::stop_token& stop) {
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) throw std::bad_alloc();
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.limit = request.bodyLimit;
  if (request.bodySink) transfer.sink = &request.bodySink;
  transfer.reply.url = url.text();

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    // libcurl drops a header whose value is blank; "Name;" is its way of sending it empty
    // (blanks around a header value carry no meaning in HTTP).
    bool blank = trimBlanks(value, " \t").empty();
    headers = appendLine(std::move(headers), blank ? name + ";" : name + ": " + value);
  }
  HeaderList connectTo;
  for (const auto& line : settings_.connectTo) connectTo = appendLine(std::move(connectTo), line);

  // libcurl copies string options, so a temporary is enough here; the header and connect lists are
  // not copied and must live until the transfer ends.
  curl_easy_setopt(handle, CURLOPT_URL, url.text().c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings_.trustedCertificates) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.trustedCertificates->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (connectTo) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, idleTimeoutSeconds);
  // No byte for 15 seconds ends the transfer, and so does the request's own total.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, idleTimeoutSeconds);
  // Counts for one hop, so a fetch that follows redirects may take longer in all.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, request.totalTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.bodyLimit));
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    throw TransferError(TransferError::Kind::failed, "the transfer could not start");
  }
  CURLcode result = CURLE_OK;
  {
    // A stop wakes the poll below at once; the callback is gone before the handles are.
    CURLM* raw = multi.get();
    // If the stop was requested earlier, the callback runs right here, and the first check in the
    // loop ends the fetch.
    std::stop_callback wake(stop, [raw] { curl_multi_wakeup(raw); });
    int running = 1;
    while (true) {
      if (stop.stop_requested()) {
        // Detached before either handle is cleaned up, here and on the two paths below.
        curl_multi_remove_handle(raw, handle);
        throw CancellationError();
      }
      if (curl_multi_perform(raw, &running) != CURLM_OK) {
        curl_multi_remove_handle(raw, handle);
        throw TransferError(TransferError::Kind::failed, "the transfer failed");
      }
      if (running == 0) break;
      curl_multi_poll(raw, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // A transfer run through a multi handle reports its result only as a message, so the queue is
    // read to its end.
    while (CURLMsg* message = curl_multi_info_read(raw, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
      }
    }
    curl_multi_remove_handle(raw, handle);
  }
  // These two causes are tested first, because libcurl reports both as a plain write error.
  if (transfer.sinkFailure) std::rethrow_exception(transfer.sinkFailure);
  if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    throw TransferError(TransferError::Kind::tooLarge, "the reply is larger than allowed");
  }
  if (result != CURLE_OK) {
    throw TransferError(TransferError::Kind::failed, curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  transfer.reply.status = static_cast<int>(status);
  return std::move(transfer.reply);
}

std::optional<HttpReply> HttpSession::cached(const std::string& key) {
  std::lock_guard lock(cacheMutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  double now = monotonicSeconds();
  if (now >= it->second.freshUntil) {
    cacheBytes_ -= it->second.bytes;
    cache_.erase(it);
    return std::nullopt;
  }
  // The stored reply ages while it is kept, so that expiry dates taken from it stay true.
  HttpReply reply = it->second.reply;
  double age = now - it->second.storedAt;
  double previous = 0;
  // The old Age is replaced, not joined by a second one: stored with Age 10 and kept for 5.7
  // seconds, the reply says Age 15.
  std::erase_if(reply.headers, [&](const auto& header) {
    if (!equalsIgnoringCase(header.first, "Age")) return false;
    previous = readDouble(header.second).value_or(0);
    return true;
  });
  reply.headers.emplace_back("Age", std::to_string(static_cast<long long>(previous + age)));
  return reply;
}

// Stores a 200 reply that is still fresh. `cacheBytes_` must stay equal to the sum of the entries'
// `bytes`, so each removal subtracts before it erases.
void HttpSession::remember(const std::string& key, const HttpReply& reply) {
  if (reply.status != 200) return;
  auto lifetime = reply.freshnessLifetime();
  if (!lifetime || *lifetime <= 0) return;
  std::size_t bytes = key.size() + reply.body.size() + reply.url.size();
  for (const auto& [name, value] : reply.headers) bytes += name.size() + value.size();
  // One reply may take at most a twentieth of the cache.
  if (bytes > memoryCacheCapacity / 20) return;
  std::lock_guard lock(cacheMutex_);
  // Two threads may have fetched the same key at once, as the mutex is not held during a transfer;
  // the later reply replaces the earlier, whose bytes must not count twice.
  if (auto old = cache_.find(key); old != cache_.end()) {
    cacheBytes_ -= old->second.bytes;
    cache_.erase(old);
  }
  // Makes room by dropping the entries stored first. Reads do not change `order`, so a much used
  // reply goes as early as an idle one.
  while (cacheBytes_ + bytes > memoryCacheCapacity && !cache_.empty()) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.order < oldest->second.order) oldest = it;
    }
    cacheBytes_ -= oldest->second.bytes;
    cache_.erase(oldest);
  }
  double now = monotonicSeconds();
  cache_[key] = CacheEntry{reply, now, now + *lifetime, bytes, ++cacheOrder_};
  cacheBytes_ += bytes;
}

}  // namespace brisek
