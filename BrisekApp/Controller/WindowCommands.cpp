// The commands that connect the page with the application rather than with the library: the
// theme, the window's header geometry, waiting notices and links to catalogue pages.

#include <cmath>

#include "BrisekApp/Controller/Controller.h"
#include "BrisekApp/Controller/PageArguments.h"
#include "BrisekCore/Metadata/LitresCatalog.h"
#include "BrisekCore/Support/BrisekError.h"
#include "BrisekCore/Support/Url.h"

namespace brisek {

Task<PageValue> Controller::commandSetTheme(const std::string&, const json::Value& body) {
  auto name = PageArguments::text("theme", body);
  auto theme = name ? json::fromRawValue<AppTheme>(*name) : std::nullopt;
  if (!theme) throw BrisekError::missingItem();
  activateTheme(*theme, true, *services.defaults, *services.shell);
  if (descriptionPanel) descriptionPanel->applyTheme(*theme);
  // No change hook: the page applies the theme to itself.
  co_return PageValue::string(json::rawValue(*theme));
}

Task<PageValue> Controller::commandChromeGeometry(const std::string&, const json::Value& body) {
  // The editor flag counts in every case, also when the geometry is incomplete.
  hasOpenEditor = PageArguments::boolean("hasOpenEditor", body).value_or(false);
  double values[5];
  const char* keys[5] = {"x", "y", "width", "height", "header"};
  for (int i = 0; i < 5; ++i) {
    auto value = PageArguments::number(keys[i], body);
    if (!value) co_return PageValue::boolean(true);
    values[i] = *value;
  }
  for (double value : values) {
    // Minus zero passes; negative values, infinities and NaN leave the chrome as it was.
    if (!std::isfinite(value) || value < 0) co_return PageValue::boolean(true);
  }
  if (auto mainWindow = window.lock()) {
    mainWindow->updateChrome(ChromeRect{values[0], values[1], values[2], values[3]}, values[4]);
  }
  co_return PageValue::boolean(true);
}

Task<PageValue> Controller::commandNotice(const std::string&, const json::Value&) {
  std::optional<std::string> text = std::move(notice);
  notice.reset();
  co_return text ? PageValue::string(*text) : PageValue::null();
}

bool Controller::linkAllowed(std::string_view text) const {
  auto url = Url::parse(text);
  if (!url) return false;
  // The scheme and the host are judged as written: a parser that lower-cases the scheme, or
  // decodes a host, must not let "HTTPS://" or "%77ww.example.org" through.
  constexpr std::string_view scheme = "https://";
  if (text.substr(0, scheme.size()) != scheme) return false;
  std::string_view rest = text.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User names and passwords ("@"), ports (":", also 443) and percent-encoded hosts are refused.
  if (authority.find_first_of("@:%\\") != std::string_view::npos) return false;
  if (url->user() || url->password() || url->port()) return false;
  if (authority.empty() || url->host() != authority) return false;
  for (const auto& host : settings.linkHosts) {
    if (authority == host) return true;
  }
  return LitresCatalog::bookID(*url, settings.metadata).has_value();
}

Task<PageValue> Controller::commandMetadataLink(const std::string&, const json::Value& body) {
  auto url = PageArguments::text("url", body);
  if (!url || !linkAllowed(*url)) throw BrisekError::invalidPath();
  co_return PageValue::boolean(services.workspace->openURL(*url));
}

}  // namespace brisek
