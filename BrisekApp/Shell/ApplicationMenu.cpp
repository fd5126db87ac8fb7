/*
 * Turns a plain table of submenus into the GTK menu bar of the application, and later finds single
 * items in it again by their action. The path runs from `table` through `install`, which hands the
 * finished model to the application. No menu state is kept here: `retitle` and `title` walk the
 * application's current menu bar on each call, so before `install` they find nothing. The actions
 * have to be on the application before `install` runs, because it looks each one up once.
 */
#include "BrisekApp/Shell/ApplicationMenu.h"

namespace brisek {

// `applicationName` titles only the first submenu; the item texts that name the program are fixed.
// "Окно" must stay last, since `install` answers the model of whichever submenu comes last.
std::vector<ApplicationMenu::Submenu> ApplicationMenu::table(const std::string& applicationName) {
  return {
      {applicationName,
       {
           {"Об «Бризеке»", "about", ""},
           {"Проверить обновления…", "check-for-updates", ""},
           {"Проверять обновления автоматически", "automatic-update-checks", ""},
           {"", "", ""},
           {"Настройки метаданных…", "metadata-settings", "<Primary>comma"},
           {"", "", ""},
           {"Скрыть Бризек", "hide", "<Primary>h"},
           {"Завершить Бризек", "quit", "<Primary>q"},
       }},
      {"Файл",
       {
           {"Создать библиотеку…", "create-library", "<Primary>n"},
           {"Открыть библиотеку…", "open-library", "<Primary>o"},
           {"", "", ""},
           {"Закрыть окно", "close-window", "<Primary>w"},
       }},
      {"Правка",
       {
           {"Отменить", "undo", "<Primary>z"},
           {"Повторить", "redo", "<Primary><Shift>z"},
           {"", "", ""},
           {"Вырезать", "cut", "<Primary>x"},
           {"Копировать", "copy", "<Primary>c"},
           {"Вставить", "paste", "<Primary>v"},
           {"Выделить всё", "select-all", "<Primary>a"},
       }},
      {"Окно",
       {
           {"Свернуть", "minimize", "<Primary>m"},
           {"Масштабировать", "zoom", ""},
           {"", "", ""},
           {"Переключить полноэкранный режим", "toggle-full-screen", "F11"},
       }},
  };
}

GMenu* ApplicationMenu::install(GtkApplication* application, const std::vector<Submenu>& submenus) {
  GMenu* bar = g_menu_new();
  GMenu* windows = nullptr;
  for (const Submenu& submenu : submenus) {
    GMenu* menu = g_menu_new();
    // Separators are the borders between sections.
    GMenu* section = g_menu_new();
    // Appends the current section if it has items and starts a new one. Two separators in a row,
    // or a group whose items were all skipped, thus leave no empty section behind. The menu takes
    // its own reference, so ours is released either way.
    auto closeSection = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      }
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const Item& item : submenu.items) {
      if (item.title.empty()) {
        closeSection();
        continue;
      }
      // A skipped item loses its shortcut too, as the accelerator is set further down for the same
      // action.
      if (!g_action_map_lookup_action(G_ACTION_MAP(application), item.action.c_str())) continue;
      std::string action = "app." + item.action;
      g_menu_append(section, item.title.c_str(), action.c_str());
      const char* shortcuts[] = {item.shortcut.c_str(), nullptr};
      const char* none[] = {nullptr};
      // An empty list clears the accelerators of the action; "zoom" takes this way.
      gtk_application_set_accels_for_action(application, action.c_str(),
                                            item.shortcut.empty() ? none : shortcuts);
    }
    // The last group has no separator after it, so it is closed here; the fresh empty section this
    // leaves is released next.
    closeSection();
    g_object_unref(section);
    g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(menu));
    // The last submenu is the window menu: the list of windows follows its items.
    if (windows != nullptr) g_object_unref(windows);
    windows = menu;
  }
  gtk_application_set_menubar(application, G_MENU_MODEL(bar));
  g_object_unref(bar);
  // The menu bar holds the window menu; the caller's pointer stays good as long as it does.
  g_object_unref(windows);
  return windows;
}

namespace {

/// Calls `found` with the section and position of the item of "app." + `action` in the menu bar
/// of `application`, if there is one. The menu is the one `install` built: submenus of sections
/// of items, all `GMenu`s.
template <class Found>
void findItem(GtkApplication* application, const std::string& action, Found found) {
  // The links and the attribute text are handed out as new references and a copy, hence the
  // release after each use. The walk goes on after a match, so `found` must leave the number and
  // order of items unchanged.
  GMenuModel* bar = gtk_application_get_menubar(application);
  if (bar == nullptr) return;
  std::string target = "app." + action;
  for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
    GMenuModel* menu = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
    if (menu == nullptr) continue;
    for (int j = 0; j < g_menu_model_get_n_items(menu); ++j) {
      GMenuModel* section = g_menu_model_get_item_link(menu, j, G_MENU_LINK_SECTION);
      if (section == nullptr) continue;
      for (int k = 0; k < g_menu_model_get_n_items(section); ++k) {
        char* name = nullptr;
        if (g_menu_model_get_item_attribute(section, k, G_MENU_ATTRIBUTE_ACTION, "s", &name) &&
            target == name) {
          found(G_MENU(section), k);
        }
        g_free(name);
      }
      g_object_unref(section);
    }
    g_object_unref(menu);
  }
}

}  // namespace

void ApplicationMenu::retitle(GtkApplication* application, const std::string& action,
                              const std::string& title) {
  // An item inside a GMenu cannot be edited, so a copy with the new label takes its place.
  // Removing position 1 of three and inserting at 1 restores the order and keeps the action.
  findItem(application, action, [&](GMenu* section, int position) {
    GMenuItem* item = g_menu_item_new_from_model(G_MENU_MODEL(section), position);
    g_menu_item_set_label(item, title.c_str());
    g_menu_remove(section, position);
    g_menu_insert_item(section, position, item);
    g_object_unref(item);
  });
}

std::string ApplicationMenu::title(GtkApplication* application, const std::string& action) {
  std::string title;
  findItem(application, action, [&](GMenu* section, int position) {
    char* label = nullptr;
    if (g_menu_model_get_item_attribute(G_MENU_MODEL(section), position, G_MENU_ATTRIBUTE_LABEL,
                                        "s", &label)) {
      title = label;
    }
    g_free(label);
  });
  return title;
}

}  // namespace brisek
