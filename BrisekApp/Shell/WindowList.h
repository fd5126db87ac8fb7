#pragma once

#include <gtk/gtk.h>

namespace brisek {

/// The list of the application's shown windows at the end of the window menu: one item per
/// window with a title, in the order the windows were made, which raises that window. The list
/// follows windows as they are added, shown, hidden, retitled and removed.
///
/// Main thread only. The application and the menu must outlive the list.
class WindowList {
 public:
  /// Appends the list to `windowMenu` and adds the action "show-window" to `application`.
  WindowList(GtkApplication* application, GMenu* windowMenu);
  ~WindowList();
  WindowList(const WindowList&) = delete;
  WindowList& operator=(const WindowList&) = delete;

 private:
  static void onAdded(GtkApplication* application, GtkWindow* window, gpointer self);
  static void onRemoved(GtkApplication* application, GtkWindow* window, gpointer self);
  static void onChanged(GObject* window, GParamSpec* property, gpointer self);
  static void onShow(GSimpleAction* action, GVariant* parameter, gpointer self);
  void rebuild();

  GtkApplication* application_;
  GMenu* section_;
  GSimpleAction* action_;
  unsigned nextId_ = 1;
};

}  // namespace brisek
