/*
 * Takes an update from the feed to a replaced install folder, one cycle at a time: read the feed,
 * check the offer, ask the user, download and unpack, exchange the folders, relaunch. start must
 * succeed first, as it sets the folder that checks depend on. Slow steps run in the background
 * through runStep, and their results lead to the next question for the user interface. cycle_
 * rises when a cycle begins and when it ends, so a late answer with an older number is dropped.
 * Refusal, failure, cancellation and success end in endCycle, which clears the staging folder.
 */
#include "BrisekApp/Updates/FeedUpdater.h"

#include <fcntl.h>
#include <glib.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Runtime.h"
#include "BrisekCore/Metadata/HttpSession.h"
#include "BrisekCore/Metadata/MetadataRedirectGuard.h"
#include "BrisekCore/Support/Cancellation.h"
#include "BrisekCore/Support/ChildProcess.h"
#include "BrisekCore/Support/FileIO.h"
#include "BrisekCore/Support/Uuid.h"

namespace brisek {

namespace fs = std::filesystem;

UpdateSettings UpdateSettings::standard() {
  UpdateSettings settings;
  settings.updateHost = "updates.brisek.app";
  settings.feedPath = "/releases/brisek/feed.json";
  // The public half of the maker's release key.
  static const unsigned char key[32] = {0xda, 0x41, 0x71, 0x7c, 0xb1, 0xb8, 0xa3, 0xef,
                                        0xb4, 0x08, 0xbe, 0xe1, 0x1b, 0x96, 0x58, 0xba,
                                        0x05, 0x06, 0x90, 0xfa, 0x5b, 0xb1, 0xad, 0xbc,
                                        0x22, 0x02, 0x96, 0xd7, 0x23, 0x2c, 0x1d, 0x8e};
  // The length is passed because raw key bytes are not text and may include a zero.
  settings.publicKey.assign(reinterpret_cast<const char*>(key), sizeof key);
  settings.currentVersion = BRISEK_VERSION;
  // 2147483648 bytes, or 2 GiB. The shift is done in 64 bits because the result does not fit a
  // 32-bit int.
  settings.largestDownload = std::uint64_t{2} << 30;
  settings.firstAutomaticCheck = std::chrono::seconds(60);
  settings.automaticCheckInterval = std::chrono::hours(24);
  return settings;
}

std::string UpdateSettings::feedUrl() const { return "https://" + updateHost + feedPath; }

namespace {

// 1048576 bytes, the most that readFeed accepts as a feed.
constexpr std::size_t feedLimit = 1 << 20;
constexpr const char* checkFailed = "Не удалось проверить обновления";
constexpr const char* downloadFailed = "Не удалось загрузить обновление";
constexpr const char* installFailed = "Не удалось установить обновление";

// Splits a version at its dots: "1.10.2" gives 1, 10, 2. An empty piece ("1..2"), trailing text
// ("1.2b") or a number too large for the type makes the whole version unreadable, not just that
// piece.
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view version) {
  std::vector<unsigned long> numbers;
  while (true) {
    auto dot = version.find('.');
    // Without a dot the position is npos, and substr takes all that is left.
    std::string_view piece = version.substr(0, dot);
    unsigned long number = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) {
      return std::nullopt;
    }
    numbers.push_back(number);
    if (dot == std::string_view::npos) return numbers;
    version.remove_prefix(dot + 1);
  }
}

// Capitals are refused because the digest is later compared as text with the lower-case output of
// StreamDigest::hex.
bool isHexDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

MetadataSettings transport(const UpdateSettings& settings) {
  MetadataSettings transport;
  transport.trustedCertificates = settings.trustedCertificates;
  transport.connectTo = settings.connectTo;
  return transport;
}

/// Reads the feed and answers its newest release above the running version.
std::optional<UpdateItem> readFeed(HttpSession& session, const UpdateSettings& settings,
                                   std::stop_token stop) {
  std::optional<Url> url = Url::parse(settings.feedUrl());
  if (!url) throw UpdaterError(checkFailed, "Адрес списка обновлений неверен.");
  HttpRequest request{*url};
  request.bodyLimit = feedLimit;
  request.redirectAllowed = &MetadataRedirectGuard::allows;
  HttpReply reply;
  try {
    reply = session.fetch(request, stop);
  } catch (const HttpSession::TransferError&) {
    throw UpdaterError(checkFailed, "Сервер обновлений недоступен. Проверьте подключение к сети.");
  }
  if (reply.status != 200) {
    throw UpdaterError(checkFailed,
                       "Сервер обновлений ответил кодом " + std::to_string(reply.status) + ".");
  }
  // With exceptions off, broken text yields a discarded value, which is no object, so bad syntax
  // and a wrong shape end in the same message below.
  nlohmann::json feed = nlohmann::json::parse(reply.body, nullptr, false);
  // On this non-const value a missing "releases" is added as null, which then fails the array
  // test.
  if (!feed.is_object() || !feed["releases"].is_array()) {
    throw UpdaterError(checkFailed, "Список обновлений не читается.");
  }
  std::optional<UpdateItem> newest;
  for (const nlohmann::json& entry : feed["releases"]) {
    // One malformed entry is passed over and the rest of the feed still counts.
    if (!entry.is_object()) continue;
    // Gives the field's text, or nothing when it is absent or of another type.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    UpdateItem item;
    auto version = text("version");
    auto size = entry.find("size");
    // The unsigned test turns away negative and fractional sizes. The address, digest and
    // signature are not required here; onFeed judges the chosen item.
    if (!version || size == entry.end() || !size->is_number_unsigned()) continue;
    item.version = *version;
    item.downloadUrl = text("url");
    item.size = size->get<std::uint64_t>();
    item.sha256 = text("sha256").value_or("");
    item.signature = text("signature").value_or("");
    if (!FeedUpdater::isNewer(item.version, settings.currentVersion)) continue;
    // The comparison is strict, so of two entries with the same version the first stays. From 1.3,
    // 1.10 and 1.4 above a running 1.2, the answer is 1.10.
    if (newest && !FeedUpdater::isNewer(item.version, newest->version)) continue;
    newest = std::move(item);
  }
  return newest;
}

// Checks an Ed25519 signature, with its 32-byte key and 64-byte signature, over signedText. Any
// wrong length, unreadable key or OpenSSL failure counts as a signature that does not hold.
bool signatureHolds(const UpdateItem& item, const std::string& publicKey) {
  if (!isHexDigest(item.sha256) || publicKey.size() != 32) return false;
  gsize length = 0;
  guchar* decoded = g_base64_decode(item.signature.c_str(), &length);
  std::string signature(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  if (signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string text = FeedUpdater::signedText(item);
  // Ed25519 hashes the message itself, so no digest is named and the text is verified in one call.
  // OpenSSL may also answer with negative error values, hence the comparison with 1.
  bool holds =
      context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) == 1;
  // Accepts null, so the failed allocation above needs no branch of its own.
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return holds;
}

/// SHA-256 over a stream, in lower-case hex.
class StreamDigest {
 public:
  StreamDigest() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is released here.
      EVP_MD_CTX_free(context_);
      throw std::bad_alloc();
    }
  }
  ~StreamDigest() { EVP_MD_CTX_free(context_); }
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  // Finishes the digest, so it is called once, after the last add. A byte 0xa3 becomes "a3": the
  // high four bits first, then the low four.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

/// Downloads the release's archive into `archive` (a new file), checking its size and digest,
/// then unpacks it into `unpacked` (a new folder) and checks that it is an install folder.
/// `progress` is called on this thread with the bytes received so far.
void downloadAndUnpack(HttpSession& session, const UpdateItem& item, const fs::path& archive,
                       const fs::path& unpacked, const std::function<void(std::uint64_t)>& progress,
                       std::stop_token stop) {
  std::optional<Url> url = Url::parse(item.downloadUrl.value_or(""));
  // An item without an address gets this far as empty text; fail turns the exception into a
  // message.
  if (!url) throw BadUrlError();
  // O_EXCL makes the call fail if the name exists, even as a symbolic link, so nothing already
  // there is written over. Mode 0600 keeps the file to its owner.
  UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) throw UpdaterError(downloadFailed, "Нет места для загрузки.");
  StreamDigest digest;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  HttpRequest request{*url};
  // A body longer than the feed announced is cut off as tooLarge instead of filling the disk.
  request.bodyLimit = item.size;
  request.totalTimeoutSeconds = 6 * 3600;
  request.redirectAllowed = &MetadataRedirectGuard::allows;
  // The same pieces go to the file and into the digest in the order received, so the file need not
  // be read again to be checked.
  request.bodySink = [&](std::string_view piece) {
    files::writeAll(file.get(), piece);
    digest.add(piece);
    received += piece.size();
    // Reports about once per MiB and once at the end: with pieces of 16 KiB, every 64th piece
    // leads to a call.
    if (received - reported >= (1u << 20) || received == item.size) {
      reported = received;
      progress(received);
    }
  };
  HttpReply reply;
  try {
    reply = session.fetch(request, stop);
  } catch (const HttpSession::TransferError& error) {
    if (error.kind() == HttpSession::TransferError::Kind::tooLarge) {
      throw UpdaterError(downloadFailed, "Сервер прислал больше, чем объявил список обновлений.");
    }
    throw UpdaterError(downloadFailed,
                       "Сервер обновлений недоступен. Проверьте подключение к сети.");
  } catch (const std::system_error&) {
    throw UpdaterError(downloadFailed, "Загрузку не удалось записать на диск.");
  }
  // Tested before the digest, so that an error reply is named by its code and not as a mismatch.
  if (reply.status != 200) {
    throw UpdaterError(downloadFailed,
                       "Сервер обновлений ответил кодом " + std::to_string(reply.status) + ".");
  }
  // The size comes first because it is cheap, and hex runs just when the sizes agree. Both
  // expected values are covered by the signature that onFeed checked.
  if (received != item.size || digest.hex() != item.sha256) {
    throw UpdaterError(downloadFailed, "Загруженный файл не совпадает с подписанным выпуском.");
  }
  if (::fsync(file.get()) != 0)
    throw UpdaterError(downloadFailed, "Загрузку не удалось записать на диск.");
  file.reset();
  // The last point at which a cancelled download stops: tar below is not given the stop token,
  // only a time limit.
  checkCancellation(stop);

  // The archive is the maker's own, checked above: only now is it unpacked.
  fs::create_directory(unpacked);
  ChildProcess::Options options;
  options.timeLimit = std::chrono::minutes(10);
  options.outputLimit = 1 << 16;
  options.environment = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
  // The environment is fixed, so the user's locale and PATH do not reach tar. With --no-same-owner
  // the files belong to whoever runs the program, even if that is root.
  auto result = ChildProcess::run("/usr/bin/tar",
                                  {"--extract", "--gzip", "--no-same-owner", "--file",
                                   archive.string(), "--directory", unpacked.string()},
                                  options);
  if (!result || result->exitStatus != 0) {
    throw UpdaterError(installFailed, "Загруженный выпуск не распаковывается.");
  }
  struct stat facts {};
  fs::path program = unpacked / FeedUpdater::programPath;
  // lstat does not follow links, so a symbolic link in the program's place is refused. The file
  // must also be executable by its owner.
  if (::lstat(program.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      (facts.st_mode & S_IXUSR) == 0 ||
      !fs::is_regular_file(unpacked / FeedUpdater::installMarker)) {
    throw UpdaterError(installFailed, "Загруженный выпуск не похож на «Бризек».");
  }
  fs::remove(archive);
}

/// Puts `unpacked` in the place of `folder` by one exchange of the two names, so that the
/// folder is always either the old install or the new one; the old one is left at `unpacked`.
void exchangeFolders(const fs::path& unpacked, const fs::path& folder) {
  // Both names must exist and lie on one file system, which is why the staging folder is made
  // beside the install folder.
  if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    throw UpdaterError(installFailed, std::string("Папку «Бризека» не удалось заменить: ") +
                                          std::strerror(errno) + ".");
  }
  files::syncDirectory(folder.parent_path());
}

/// A low-priority timer on the main context that calls `tick` after `delay` and then once per
/// `delay` for as long as `tick` answers true. The caller owns a reference to the source.
GSource* startTimer(std::chrono::seconds delay, std::function<bool()> tick) {
  GSource* source = g_timeout_source_new_seconds(static_cast<guint>(delay.count()));
  g_source_set_priority(source, G_PRIORITY_LOW);
  // The source owns the heap copy of tick. The last function deletes it when the source is
  // destroyed, whether the timer ended by itself or through stopTimer.
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new std::function<bool()>(std::move(tick)),
      [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  g_source_attach(source, Runtime::current().context());
  return source;
}

// Takes the error-code form so that a file that cannot be removed does not throw in the destructor
// or undo a finished exchange.
void removeQuietly(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

// ---- FeedUpdater -------------------------------------------------------------------------------

FeedUpdater::FeedUpdater(UpdateSettings settings, std::shared_ptr<UpdateUserInterface> interface,
                         UpdaterDelegate& delegate, UserDefaults& defaults,
                         std::function<void(const fs::path&)> relaunch)
    : settings_(std::move(settings)),
      interface_(std::move(interface)),
      delegate_(delegate),
      defaults_(defaults),
      relaunch_(std::move(relaunch)),
      session_(std::make_shared<HttpSession>(transport(settings_))),
      self_(std::make_shared<FeedUpdater*>(this)) {}

FeedUpdater::~FeedUpdater() {
  // Goes first: from here on the weak pointers held by timers, steps and replies lock to nothing,
  // and late calls return without touching this object.
  self_.reset();
  stopTimer();
  if (step_) step_->cancel();
  // A download that was not installed is not kept: the worker still writing into it writes into
  // a removed file.
  if (staging_) removeQuietly(*staging_);
}

// The exact bytes that are signed, so a change to a separator or to the order would invalidate
// existing signatures. Version 1.4 of 1000 bytes gives the lines brisek-release, 1.4, 1000 and the
// digest, each ended by a line break. The address is not included; the archive is bound by its
// size and digest.
std::string FeedUpdater::signedText(const UpdateItem& item) {
  return "brisek-release\n" + item.version + "\n" + std::to_string(item.size) + "\n" + item.sha256 +
         "\n";
}

// Compares number by number, so 1.10 is newer than 1.9. The shorter version is filled up with
// zeros, which makes 1.2 and 1.2.0 equal and neither newer. If either cannot be read the answer is
// false, and no update is offered.
bool FeedUpdater::isNewer(std::string_view version, std::string_view than) {
  auto a = versionNumbers(version);
  auto b = versionNumbers(than);
  if (!a || !b) return false;
  std::size_t count = std::max(a->size(), b->size());
  a->resize(count, 0);
  b->resize(count, 0);
  return *a > *b;
}

void FeedUpdater::start() {
  fs::path folder;
  if (settings_.installFolder) {
    folder = *settings_.installFolder;
  } else {
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) throw UpdaterError("Обновления недоступны", "Не удалось найти папку программы.");
    // Two levels up from the program: /opt/app/bin/program gives /opt/app.
    folder = program.parent_path().parent_path();
  }
  if (!fs::is_regular_file(folder / installMarker) || !fs::is_regular_file(folder / programPath)) {
    throw UpdaterError("Обновления недоступны",
                       "Эта копия «Бризека» установлена не из выпуска с сайта, а, например, "
                       "менеджером пакетов системы: обновляйте её так же, как установили.");
  }
  // The parent must be writable too, since the staging folder is created there and the exchange
  // changes a name in it.
  if (::access(folder.c_str(), W_OK) != 0 || ::access(folder.parent_path().c_str(), W_OK) != 0) {
    throw UpdaterError("Обновления недоступны",
                       "Папка «Бризека» или папка, в которой она лежит, закрыта для записи.");
  }
  // Set after the checks have passed; if one throws, canCheckForUpdates goes on answering false.
  installFolder_ = folder;
  scheduleAutomaticChecks();
  changed();
}

// Destroying takes the source off its context, and the unref gives back the reference that
// startTimer returned.
void FeedUpdater::stopTimer() {
  if (timer_ == nullptr) return;
  g_source_destroy(timer_);
  g_source_unref(timer_);
  timer_ = nullptr;
}

// Replaces a running timer, so turning the setting on again starts over with the short first
// delay. When the setting is off or start has not succeeded, no timer is left.
void FeedUpdater::scheduleAutomaticChecks() {
  stopTimer();
  if (!installFolder_ || !automaticallyChecksForUpdates()) return;
  std::weak_ptr<FeedUpdater*> weak = self_;
  timer_ = startTimer(settings_.firstAutomaticCheck, [weak] {
    auto self = weak.lock();
    if (!self) return false;
    FeedUpdater& updater = **self;
    updater.checkInBackground();
    // After the first check, one per interval.
    updater.stopTimer();
    // The first timer has just been destroyed from within its own callback. GLib keeps the
    // callback's data until the call returns, so weak is still good here, and timer_ now holds the
    // repeating source.
    updater.timer_ = startTimer(updater.settings_.automaticCheckInterval, [weak] {
      auto self = weak.lock();
      if (self) (*self)->checkInBackground();
      return static_cast<bool>(self);
    });
    return false;
  });
}

void FeedUpdater::checkForUpdates() { beginCycle(true); }

void FeedUpdater::checkInBackground() { beginCycle(false); }

bool FeedUpdater::canCheckForUpdates() const { return installFolder_ && !busy_; }

// A missing value, or anything other than the text "true", counts as off.
bool FeedUpdater::automaticallyChecksForUpdates() const {
  // Off until the user turns it on: the program asks the network nothing on its own before.
  return defaults_.string(automaticChecksKey) == std::optional<std::string>("true");
}

void FeedUpdater::setAutomaticallyChecksForUpdates(bool on) {
  defaults_.setString(automaticChecksKey, on ? "true" : "false");
  scheduleAutomaticChecks();
  changed();
}

void FeedUpdater::observeState(std::function<void()> changed) {
  stateChanged_ = std::move(changed);
}

void FeedUpdater::changed() {
  if (stateChanged_) stateChanged_();
}

// Runs work in the background, then passes its value to next or its exception to fail. If the
// updater has gone or the cycle has changed in the meantime, both value and exception are dropped.
template <class R>
void FeedUpdater::runStep(std::function<R(std::stop_token)> work, std::function<void(R)> next) {
  std::weak_ptr<FeedUpdater*> weak = self_;
  std::uint64_t cycle = cycle_;
  step_ =
      spawn([weak, cycle, work = std::move(work), next = std::move(next)]() mutable -> Task<void> {
        std::optional<R> value;
        std::exception_ptr failure;
        try {
          value.emplace(co_await runInBackground(WorkPriority::utility, std::move(work)));
        } catch (...) {
          failure = std::current_exception();
        }
        // Looked up after the wait, as the updater may have been destroyed during it. This is also
        // what lets next capture a bare this.
        auto self = weak.lock();
        if (!self || (*self)->cycle_ != cycle) co_return;
        if (failure) {
          (*self)->fail(failure);
        } else {
          next(std::move(*value));
        }
      });
}

// Wraps a reply method for the user interface so that it acts once, and only during the cycle in
// which it was handed out.
std::function<void(UpdateChoice)> FeedUpdater::guarded(void (FeedUpdater::*reply)(UpdateChoice)) {
  std::weak_ptr<FeedUpdater*> weak = self_;
  // Shared, because copies of the returned function must agree on whether an answer was given.
  auto answered = std::make_shared<bool>(false);
  return [weak, cycle = cycle_, answered, reply](UpdateChoice choice) {
    auto self = weak.lock();
    if (!self || (*self)->cycle_ != cycle || *answered) return;
    *answered = true;
    ((**self).*reply)(choice);
  };
}

// The same protection for a step without a choice. The delegate may keep the function and call it
// later, or more than once.
std::function<void()> FeedUpdater::guardedStep(void (FeedUpdater::*step)()) {
  std::weak_ptr<FeedUpdater*> weak = self_;
  auto ran = std::make_shared<bool>(false);
  return [weak, cycle = cycle_, ran, step] {
    auto self = weak.lock();
    if (!self || (*self)->cycle_ != cycle || *ran) return;
    *ran = true;
    ((**self).*step)();
  };
}

void FeedUpdater::beginCycle(bool userInitiated) {
  // A request during a running cycle is ignored and not queued; a timed check simply waits for its
  // next turn.
  if (!canCheckForUpdates()) return;
  busy_ = true;
  userInitiated_ = userInitiated;
  // Raised before any callback of this cycle is made, so that they all capture the new number.
  ++cycle_;
  item_.reset();
  changed();
  if (userInitiated) {
    std::weak_ptr<FeedUpdater*> weak = self_;
    interface_->showCheckingForUpdates([weak, cycle = cycle_] {
      auto self = weak.lock();
      if (self && (*self)->cycle_ == cycle) (*self)->cancelCycle();
    });
  }
  // The worker gets the shared session and a copy of the settings, since the updater may be gone
  // before the work is done.
  auto session = session_;
  UpdateSettings settings = settings_;
  runStep<std::optional<UpdateItem>>(
      [session, settings](std::stop_token stop) { return readFeed(*session, settings, stop); },
      [this](std::optional<UpdateItem> item) { onFeed(std::move(item)); });
}

void FeedUpdater::onFeed(std::optional<UpdateItem> item) {
  if (!item) {
    if (userInitiated_) interface_->showUpdateNotFound();
    endCycle();
    return;
  }
  // A skipped version is passed over in timed checks; when the user asks, it is offered again.
  if (!userInitiated_ && defaults_.string(skippedVersionKey) == item->version) {
    endCycle();
    return;
  }
  // From here on the offer is the user's business: a refusal is reported even after a check
  // of the updater's own.
  item_ = item;
  try {
    delegate_.mayProceed(*item);
  } catch (const BadUrlError&) {
    fail(std::make_exception_ptr(UpdaterError(
        "Обновление отклонено",
        "Его адрес загрузки ведёт не в раздел выпусков сервера обновлений «Бризека».")));
    return;
  }
  // Comes before the size limit because the size is one of the signed fields.
  if (!signatureHolds(*item, settings_.publicKey)) {
    fail(std::make_exception_ptr(UpdaterError(
        "Обновление отклонено", "Подпись выпуска не подтверждается ключом «Бризека».")));
    return;
  }
  if (item->size > settings_.largestDownload) {
    fail(std::make_exception_ptr(
        UpdaterError("Обновление отклонено", "Выпуск больше, чем допускает программа.")));
    return;
  }
  interface_->showUpdateFound(*item_, UpdateStage::notDownloaded,
                              guarded(&FeedUpdater::onFoundChoice));
}

void FeedUpdater::onFoundChoice(UpdateChoice choice) {
  // Both skipping and putting off end the cycle, but skipping alone is remembered; otherwise the
  // next check offers the version again.
  if (choice != UpdateChoice::install) {
    if (choice == UpdateChoice::skip) defaults_.setString(skippedVersionKey, item_->version);
    endCycle();
    return;
  }
  fs::path staging = installFolder_->parent_path() / (".pending-update-" + Uuid::random().text());
  std::error_code error;
  // Also answers false when the folder already exists, so an existing one is not taken over. The
  // random name makes that unlikely.
  if (!fs::create_directory(staging, error)) {
    fail(std::make_exception_ptr(
        UpdaterError(downloadFailed, "Рядом с папкой «Бризека» нельзя создать папку загрузки.")));
    return;
  }
  ::chmod(staging.c_str(), 0700);
  // Recorded once the folder exists; from now on endCycle or the destructor removes it.
  staging_ = staging;
  std::weak_ptr<FeedUpdater*> weak = self_;
  std::uint64_t cycle = cycle_;
  interface_->showDownloadStarted([weak, cycle] {
    auto self = weak.lock();
    if (self && (*self)->cycle_ == cycle) (*self)->cancelCycle();
  });
  auto session = session_;
  UpdateItem item = *item_;
  Runtime* runtime = &Runtime::current();
  // Called on the worker, so it touches no member directly. It posts to the runtime, and the
  // posted function checks that the updater and the cycle are still there before it shows
  // anything.
  auto progress = [runtime, weak, cycle, size = item.size](std::uint64_t received) {
    runtime->post([weak, cycle, size, received] {
      auto self = weak.lock();
      if (self && (*self)->cycle_ == cycle)
        (*self)->interface_->showDownloadProgress(received, size);
    });
  };
  runStep<bool>(
      [session, item, staging, progress](std::stop_token stop) {
        downloadAndUnpack(*session, item, staging / "download", staging / "install", progress,
                          stop);
        // The value itself means nothing: runStep keeps its result in a std::optional, which
        // cannot hold void.
        return true;
      },
      [this](bool) { onUnpacked(); });
}

void FeedUpdater::onUnpacked() {
  interface_->showReadyToInstallAndRelaunch(guarded(&FeedUpdater::onReadyChoice));
}

void FeedUpdater::onReadyChoice(UpdateChoice choice) {
  // Declining here also discards the unpacked release through endCycle, so accepting it later
  // means downloading again.
  if (choice != UpdateChoice::install) {
    if (choice == UpdateChoice::skip) defaults_.setString(skippedVersionKey, item_->version);
    endCycle();
    return;
  }
  std::function<void()> install = guardedStep(&FeedUpdater::installNow);
  // If the delegate postpones, it holds install and runs it when ready. The cycle stays open until
  // then, and no other check can begin.
  if (!delegate_.shouldPostponeRelaunch(install)) install();
}

void FeedUpdater::installNow() {
  interface_->showInstalling();
  fs::path unpacked = *staging_ / "install";
  fs::path folder = *installFolder_;
  // The stop token is left unused: once begun, the exchange is not interrupted halfway.
  runStep<bool>(
      [unpacked, folder](std::stop_token) {
        exchangeFolders(unpacked, folder);
        // The old install now sits where the new one was unpacked.
        removeQuietly(unpacked);
        return true;
      },
      [this](bool) {
        fs::path program = *installFolder_ / programPath;
        // The cycle is closed before relaunch_ is called, so the interface is dismissed and the
        // staging folder's removal is queued by then. The path is the same as before, but the new
        // program now lies there.
        endCycle();
        if (relaunch_) relaunch_(program);
      });
}

// Throws the stored exception again to sort it by type. A cancellation is passed over in silence,
// for whoever cancelled knows of it.
void FeedUpdater::fail(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
  } catch (const UpdaterError& error) {
    // A check of its own says nothing of a feed it could not read; everything after an offer
    // the user saw is reported.
    if (userInitiated_ || item_) interface_->showUpdaterError(error);
  } catch (const BadUrlError&) {
    interface_->showUpdaterError(
        UpdaterError("Обновление отклонено", "Его адрес загрузки не читается."));
  } catch (const std::exception& error) {
    if (userInitiated_ || item_) {
      interface_->showUpdaterError(UpdaterError("Не удалось обновить «Бризек»", error.what()));
    }
  }
  // Comes last because it clears item_, which the handlers above still read.
  endCycle();
}

// Work that cannot stop at once may still finish; endCycle has raised the cycle number by then, so
// its result is ignored.
void FeedUpdater::cancelCycle() {
  if (step_) step_->cancel();
  endCycle();
}

void FeedUpdater::endCycle() {
  // Makes a second ending harmless: without it the delegate would be told twice.
  if (!busy_) return;
  busy_ = false;
  // From here the functions still held by the user interface or the delegate do nothing.
  ++cycle_;
  step_.reset();
  item_.reset();
  if (staging_) {
    // Removing a large download takes a while: a worker does it.
    fs::path staging = *staging_;
    // Emptied before the worker starts, so neither the destructor nor the next cycle deals with
    // this folder again.
    staging_.reset();
    Runtime::current().workers().submit(WorkPriority::utility,
                                        [staging] { removeQuietly(staging); });
  }
  // The fields are already back to idle when the others are told, so an observer that asks
  // canCheckForUpdates gets true.
  interface_->dismissUpdateInstallation();
  delegate_.updateCycleFinished();
  changed();
}

}  // namespace brisek
