// The film catalogue's API key: whether one is stored ("metadataSettings"), storing it
// ("metadataKey") and removing it together with the film catalogue's content kept on the cards
// ("metadataRemoveKey"). The key lives only in the key store; the page learns only whether one
// is stored, and nothing here writes it anywhere else.

#include <optional>
#include <string>
#include <string_view>

#include "BrisekApp/Controller/BackgroundWork.h"
#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/BrisekError.h"

namespace brisek {

namespace {

/// The reply of "metadataSettings": which providers have a key stored.
struct ProviderSettings {
  bool poiskKino = false;
  BRISEK_JSON_FIELDS(ProviderSettings, poiskKino)
};

/// True when `key` holds a control character (C0, DEL or C1, line breaks among them) or a line
/// or paragraph separator. The key travels in a request header, where such a character could
/// end the header or start another. `key` is UTF-8, as every text of the page is.
bool hasControlCharacter(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto byte = static_cast<unsigned char>(key[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    auto next = [&](std::size_t offset) {
      return i + offset < key.size() ? static_cast<unsigned char>(key[i + offset]) : 0;
    };
    // U+0080 to U+009F, and U+2028 and U+2029.
    if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
  }
  return false;
}

}  // namespace

Task<PageValue> Controller::commandMetadataSettings(const std::string&, const json::Value&) {
  auto work = [keys = services.keys] {
    return storedKey(keys, MetadataProvider::poiskKino).has_value();
  };
  bool stored = co_await runInBackground(WorkPriority::utility, std::move(work));
  co_return encode(ProviderSettings{stored});
}

Task<PageValue> Controller::commandMetadataKey(const std::string& command,
                                               const json::Value& body) {
  bool remove = command == "metadataRemoveKey";
  MetadataProvider provider = metadataProvider(body);
  // Only the film catalogue takes a key of the user's own.
  if (provider != MetadataProvider::poiskKino) throw MetadataError::legacyProvider();
  std::optional<std::string> key;
  if (!remove) {
    key = PageArguments::field("key", body);
    if (key->empty() || hasControlCharacter(*key)) throw MetadataError::missingKey(provider);
  }

  auto work = [keys = services.keys, key, provider] {
    if (!keys) throw MetadataError::credential(-1);
    keys->write(key, provider);
  };
  co_await runInBackground(WorkPriority::utility, std::move(work));
  if (remove) {
    // The key is gone already when the purge fails; the hits and the page stay as they were.
    if (store) co_await purgeProviderCache(provider, services.machine->now());
    metadataResults.clear();
    sendChange();
  }
  co_return PageValue::boolean(true);
}

}  // namespace brisek
