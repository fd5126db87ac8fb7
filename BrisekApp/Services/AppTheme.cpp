/*
 * Reads and switches the theme; one applied without `save` reaches the shell but leaves later
 * reads of the stored theme unchanged.
 */
#include "BrisekApp/Services/AppTheme.h"

#include "BrisekApp/Services/Services.h"

namespace brisek {

AppTheme currentTheme(const UserDefaults& defaults) {
  return defaults.string(appearanceKey) == "dark" ? AppTheme::dark : AppTheme::light;
}

void activateTheme(AppTheme theme, bool save, UserDefaults& defaults, Shell& shell) {
  if (save) defaults.setString(appearanceKey, json::rawValue(theme));
  shell.applyTheme(theme);
}

}  // namespace brisek
