#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "BrisekApp/Controller/PageBridge.h"
#include "BrisekApp/Services/AppTheme.h"
#include "BrisekApp/Services/Services.h"

namespace brisek {

class Controller;

/// The web view that shows the page, wired to the controller: the page's theme before its first
/// line, the script message channel "brisek" with replies, the "brisek-poster" URL scheme, and a
/// navigation policy that keeps the view on the entry file.
///
/// The entry file is the only document the view ever shows, in the main frame only: a link to
/// another site or file, the entry file with a query or a fragment, a new window and every load
/// into a sub-frame are refused. The message channel cannot tell which frame a message came from,
/// so this policy is also what keeps messages from anywhere but the main frame: no other frame
/// can hold a document that could post one.
///
/// The page's web process runs in WebKit's sandbox, where of the user's files it can read only
/// the entry file's folder.
///
/// Main thread only. The controller must outlive the host. The host owns a reference to its
/// widget; whoever adds the widget to a window may destroy it with the window.
class WebViewHost : public PageHost {
 public:
  /// The name of the page's script message channel.
  static constexpr const char* messageChannel = "brisek";

  /// Makes the view for `controller`, whose page will start with `theme` as its initial theme.
  /// Nothing is loaded yet.
  WebViewHost(Controller& controller, std::filesystem::path entryFile, AppTheme theme);
  ~WebViewHost() override;
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }
  const std::filesystem::path& entryFile() const { return entryFile_; }

  /// Loads the entry file.
  void load();
  /// Called after every finished navigation of the main frame.
  void onNavigationFinished(std::function<void()> handler) {
    navigationFinished_ = std::move(handler);
  }

  // PageHost
  void evaluate(std::string_view script) override;

  /// The user script that gives the page its initial theme.
  static std::string initialThemeScript(AppTheme theme);
  /// Whether a navigation to `uri` may go ahead: a "file:" URI without a query or a fragment
  /// whose path, made lexically normal, is `entryFile` (absolute and lexically normal).
  static bool allowsNavigation(std::string_view uri, const std::filesystem::path& entryFile);

 private:
  static gboolean onMessage(WebKitUserContentManager* manager, JSCValue* body,
                            WebKitScriptMessageReply* reply, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void onPosterRequest(WebKitURISchemeRequest* request, gpointer self);

  Controller& controller_;
  PageBridge bridge_;
  std::filesystem::path entryFile_;
  WebKitWebContext* context_;
  WebKitUserContentManager* content_;
  WebKitWebView* view_;
  std::function<void()> navigationFinished_;
};

}  // namespace brisek
