/*
 * Reads, stores and deletes one secret per provider through libsecret's synchronous calls. Each
 * call finds its item by the same service and account pair, so read and write must keep building
 * them alike. Failures pass through fail, which turns a GError into a MetadataError.
 */
#include "BrisekCore/Metadata/MetadataKeys.h"

#include <libsecret/secret.h>

#include <memory>

#include "BrisekCore/Metadata/MetadataError.h"
#include "BrisekCore/Support/Json.h"
#include "BrisekCore/Support/LibraryMessages.h"
#include "BrisekCore/Support/Text.h"

namespace brisek {

namespace {

const SecretSchema* schema() {
  // Runs before the libsecret call that takes this schema, because arguments are evaluated first.
  LibraryMessages::route();
  // The generic schema name is not matched, so only the two attributes find an item.
  static const SecretSchema instance = {
      "app.brisek.metadata",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &instance;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

[[noreturn]] void fail(GError* raw) {
  // Takes ownership, so the GError is freed during unwinding, after its code was copied into the
  // exception.
  std::unique_ptr<GError, ErrorFree> error(raw);
  // The Secret Service's own code is kept as the status; it is never shown.
  throw MetadataError::credential(error ? static_cast<std::int32_t>(error->code) : -1);
}

// The raw value is part of the item's identity: changing it would leave keys already stored under
// the old one unfound.
std::string account(MetadataProvider provider) {
  return std::string(json::rawValue(provider));
}

}  // namespace

std::optional<std::string> MetadataKeys::read(MetadataProvider provider) {
  GError* error = nullptr;
  std::string name = account(provider);
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", service, "account", name.c_str(), nullptr);
  // A null value can mean a failure or a missing item, so the error is tested first.
  if (error != nullptr) fail(error);
  if (value == nullptr) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The explicit length keeps embedded zero bytes, and the copy must exist before the value is
  // released.
  std::string text(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : length);
  secret_value_unref(value);
  if (!text::isValidUtf8(text)) return std::nullopt;
  return text;
}

void MetadataKeys::write(const std::optional<std::string>& key, MetadataProvider provider) {
  GError* error = nullptr;
  std::string name = account(provider);
  if (!key) {
    secret_password_clear_sync(schema(), nullptr, &error, "service", service, "account",
                               name.c_str(), nullptr);
    // The call's own result is not needed: false without an error means that no item matched.
    if (error != nullptr) fail(error);
    return;
  }
  // Built by appending: g++ 12 at -O2 warns falsely about the temporaries of operator+ here.
  std::string label(service);
  label += ' ';
  label += name;
  SecretValue* value = secret_value_new(key->data(), static_cast<gssize>(key->size()),
                                        "text/plain");
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
      service, "account", name.c_str(), nullptr);
  // Released before the checks below, since both can throw.
  secret_value_unref(value);
  if (error != nullptr) fail(error);
  if (!stored) throw MetadataError::credential(-1);
}

}  // namespace brisek
