#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace brisek {

/// The application's menu bar: its submenus, items, actions and keyboard shortcuts.
///
/// The menu is built once, at launch, from the table below into a GMenu model installed as the
/// application's menu bar: desktops that show menu bars themselves show it there, and otherwise
/// GTK shows it in the main window above the page. Every item names an action of the
/// application ("app." + name) and, where it has one, the shortcut that activates it anywhere in
/// the application's windows; the command key of the platform the menu was first designed for is
/// Ctrl here, and full screen is F11, the desktop's usual key for it. An item whose action the
/// application does not have (yet) is left out of the menu, so that no item is ever dead.
///
/// Main thread only.
namespace ApplicationMenu {

struct Item {
  std::string title;
  /// The action's name, without "app.".
  std::string action;
  /// The shortcut in GTK's accelerator syntax, or empty.
  std::string shortcut;
};
/// Items; an empty title separates groups.
struct Submenu {
  std::string title;
  std::vector<Item> items;
};

/// The window list appended to the window menu is kept by `WindowList`; its action.
inline constexpr const char* showWindowAction = "show-window";

/// The menu: the application's submenu (titled with `applicationName`), "Файл", "Правка" and
/// "Окно".
std::vector<Submenu> table(const std::string& applicationName);

/// Builds the menu bar from `submenus` for the actions `application` has, sets the shortcuts of
/// those actions, and installs it. Answers the window submenu's model, to which the application
/// appends its list of windows.
GMenu* install(GtkApplication* application, const std::vector<Submenu>& submenus);

/// Gives the installed menu's item of `action` (without "app.") the title `title`, in place;
/// nothing when the menu has no such item.
void retitle(GtkApplication* application, const std::string& action, const std::string& title);
/// The title of the installed menu's item of `action`, or empty.
std::string title(GtkApplication* application, const std::string& action);

}  // namespace ApplicationMenu

}  // namespace brisek
