/*
 * Mirrors the application's windows into a menu section, which is emptied and filled anew on each
 * change. onAdded numbers a window, keeps the number on the window itself and listens to its title
 * and visibility; those changes, like windows coming and going, lead to rebuild. The menu items
 * carry the number as the target of one shared action, and onShow looks it up among the windows
 * present at that moment, so the menu holds no window pointers.
 */
#include "BrisekApp/Shell/WindowList.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "BrisekApp/Shell/ApplicationMenu.h"

namespace brisek {

namespace {

constexpr const char* idKey = "brisek-window-list-id";

// Answers 0 for a window without a number, which is why nextId_ starts at 1.
unsigned windowId(GtkWindow* window) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(window), idKey));
}

}  // namespace

WindowList::WindowList(GtkApplication* application, GMenu* windowMenu)
    : application_(application),
      section_(g_menu_new()),
      action_(g_simple_action_new(ApplicationMenu::showWindowAction, G_VARIANT_TYPE_UINT32)) {
  g_menu_append_section(windowMenu, nullptr, G_MENU_MODEL(section_));
  g_signal_connect(action_, "activate", G_CALLBACK(onShow), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action_));
  g_signal_connect(application_, "window-added", G_CALLBACK(onAdded), this);
  g_signal_connect(application_, "window-removed", G_CALLBACK(onRemoved), this);
  // Windows that were there before the list send no signal, so they go through the same handler by
  // hand.
  for (GList* at = gtk_application_get_windows(application_); at != nullptr; at = at->next) {
    onAdded(application_, GTK_WINDOW(at->data), this);
  }
  rebuild();
}

// The application and its windows live on, so the handlers that point here are taken off both.
WindowList::~WindowList() {
  g_signal_handlers_disconnect_by_data(application_, this);
  for (GList* at = gtk_application_get_windows(application_); at != nullptr; at = at->next) {
    g_signal_handlers_disconnect_by_data(at->data, this);
  }
  g_action_map_remove_action(G_ACTION_MAP(application_), ApplicationMenu::showWindowAction);
  g_signal_handlers_disconnect_by_data(action_, this);
  g_object_unref(action_);
  g_object_unref(section_);
}

void WindowList::onAdded(GtkApplication*, GtkWindow* window, gpointer data) {
  auto* self = static_cast<WindowList*>(data);
  // A window that is removed and added again keeps its number, and with it its place in the menu.
  if (windowId(window) == 0) {
    g_object_set_data(G_OBJECT(window), idKey, GUINT_TO_POINTER(self->nextId_++));
  }
  // Keeps one handler per property if the window was already being followed.
  g_signal_handlers_disconnect_by_data(window, self);
  g_signal_connect(window, "notify::title", G_CALLBACK(onChanged), self);
  g_signal_connect(window, "notify::visible", G_CALLBACK(onChanged), self);
  self->rebuild();
}

void WindowList::onRemoved(GtkApplication*, GtkWindow* window, gpointer data) {
  auto* self = static_cast<WindowList*>(data);
  g_signal_handlers_disconnect_by_data(window, self);
  self->rebuild();
}

void WindowList::onChanged(GObject*, GParamSpec*, gpointer data) {
  static_cast<WindowList*>(data)->rebuild();
}

void WindowList::onShow(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<WindowList*>(data);
  unsigned id = g_variant_get_uint32(parameter);
  for (GList* at = gtk_application_get_windows(self->application_); at != nullptr; at = at->next) {
    // A number whose window has gone matches nothing, and nothing is raised.
    if (windowId(GTK_WINDOW(at->data)) == id) gtk_window_present(GTK_WINDOW(at->data));
  }
}

void WindowList::rebuild() {
  std::vector<std::pair<unsigned, std::string>> shown;
  for (GList* at = gtk_application_get_windows(application_); at != nullptr; at = at->next) {
    GtkWindow* window = GTK_WINDOW(at->data);
    const char* title = gtk_window_get_title(window);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || title == nullptr || *title == '\0') continue;
    shown.emplace_back(windowId(window), title);
  }
  // GTK lists the most recently focused window first. Sorting by number keeps items from moving
  // about as the focus changes.
  std::sort(shown.begin(), shown.end());
  g_menu_remove_all(section_);
  std::string action = std::string("app.") + ApplicationMenu::showWindowAction;
  for (const auto& [id, title] : shown) {
    GMenuItem* item = g_menu_item_new(title.c_str(), nullptr);
    // The new variant is floating and the item takes it over, so it needs no release here.
    g_menu_item_set_action_and_target_value(item, action.c_str(), g_variant_new_uint32(id));
    g_menu_append_item(section_, item);
    g_object_unref(item);
  }
}

}  // namespace brisek
