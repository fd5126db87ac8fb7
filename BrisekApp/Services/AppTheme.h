#pragma once

#include <string_view>

#include "BrisekCore/Support/Json.h"

namespace brisek {

class UserDefaults;
class Shell;

/// The window theme, stored in the user defaults under "BrisekAppearance" and written to the
/// page as its raw text.
enum class AppTheme { light, dark };

/// The user-defaults key of the stored theme.
inline constexpr std::string_view appearanceKey = "BrisekAppearance";

/// The stored theme, read afresh on every call: "dark" gives dark, any other value or none gives
/// light. Main thread.
AppTheme currentTheme(const UserDefaults& defaults);

/// Applies `theme` to the whole application; with `save`, stores its name under
/// "BrisekAppearance" first. Never fails. Main thread.
void activateTheme(AppTheme theme, bool save, UserDefaults& defaults, Shell& shell);

}  // namespace brisek

BRISEK_JSON_ENUM(brisek::AppTheme, {brisek::AppTheme::light, "light"},
                 {brisek::AppTheme::dark, "dark"})
