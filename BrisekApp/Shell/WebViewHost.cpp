#include "BrisekApp/Shell/WebViewHost.h"

#include <memory>
#include <optional>
#include <utility>

#include "BrisekApp/Controller/Controller.h"

namespace brisek {

namespace {

/// Frees a GLib string when it goes away.
struct GFreeString {
  char* text;
  ~GFreeString() { g_free(text); }
};

/// The references one request keeps until its reply: the reply itself and the JavaScript context
/// in which its value is made.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const PageReply& answer) {
    if (answer.value) {
      JSCValue* value = jsc_value_new_from_json(context_, answer.value->json.c_str());
      // The controller's values are JSON it wrote itself; a value JavaScript cannot read is a
      // failure of the request, never a silent undefined.
      if (value != nullptr) {
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
        return;
      }
      webkit_script_message_reply_return_error_message(reply_, "The reply is no JSON value.");
      return;
    }
    webkit_script_message_reply_return_error_message(reply_, answer.error.value_or("").c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

/// What the poster scheme's callback holds: the controller that serves it.
struct PosterServer {
  Controller* controller;
};

void failPosterRequest(WebKitURISchemeRequest* request) {
  // One failure for every cause: the page learns nothing of the library's files from it.
  GError* error = g_error_new_literal(
      WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST, "The file does not exist.");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

WebViewHost::WebViewHost(Controller& controller, std::filesystem::path entryFile, AppTheme theme)
    : controller_(controller),
      bridge_(controller.executor()),
      entryFile_(std::move(entryFile)),
      context_(webkit_web_context_new()),
      content_(webkit_user_content_manager_new()) {
  // The page's process sees the user's files only in the entry file's folder.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_add_path_to_sandbox(context_, entryFile_.parent_path().c_str(), TRUE);
  webkit_web_context_register_uri_scheme(
      context_, std::string(Controller::posterScheme).c_str(), onPosterRequest,
      new PosterServer{&controller_},
      [](gpointer data) { delete static_cast<PosterServer*>(data); });

  WebKitUserScript* script = webkit_user_script_new(
      initialThemeScript(theme).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  g_signal_connect(content_, "script-message-with-reply-received::brisek", G_CALLBACK(onMessage),
                   this);
  // The page's own world (no world name).
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, messageChannel,
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, nullptr));
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
}

WebViewHost::~WebViewHost() {
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

std::string WebViewHost::initialThemeScript(AppTheme theme) {
  return "window.brisekInitialTheme = '" + std::string(json::rawValue(theme)) + "'";
}

bool WebViewHost::allowsNavigation(std::string_view uri, const std::filesystem::path& entryFile) {
  if (uri.find_first_of("?#") != std::string_view::npos) return false;
  std::string text(uri);
  char* host = nullptr;
  GFreeString path{g_filename_from_uri(text.c_str(), &host, nullptr)};
  GFreeString hostName{host};
  if (path.text == nullptr || (host != nullptr && *host != '\0')) return false;
  return std::filesystem::path(path.text).lexically_normal() == entryFile;
}

void WebViewHost::load() {
  GFreeString uri{g_filename_to_uri(entryFile_.c_str(), nullptr, nullptr)};
  if (uri.text != nullptr) webkit_web_view_load_uri(view_, uri.text);
}

void WebViewHost::evaluate(std::string_view script) {
  // Without a callback: the page hooks' results and errors are not read.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebViewHost::onMessage(WebKitUserContentManager*, JSCValue* body,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebViewHost*>(data);
  // Undefined, functions and other values without a JSON form give no text and are refused
  // with the rest that is no object with a string "command".
  GFreeString text{jsc_value_to_json(body, 0)};
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(body));
  self->bridge_.receiveText(text.text != nullptr ? text.text : "", true,
                            [pending](PageReply answer) { pending->send(answer); });
  return TRUE;
}

gboolean WebViewHost::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebViewHost*>(data);
  bool allowed = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    allowed = uri != nullptr && allowsNavigation(uri, self->entryFile_);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A navigation's document arrives: only the main frame's, and only one the view can show
    // (never a download). The entry file itself is refused in a sub-frame, so that no frame but
    // the main frame ever runs the page.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    allowed = webkit_response_policy_decision_is_main_frame_main_resource(response) &&
              webkit_response_policy_decision_is_mime_type_supported(response);
  }
  // New windows are never opened.
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void WebViewHost::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebViewHost*>(data);
  if (event == WEBKIT_LOAD_FINISHED && self->navigationFinished_) self->navigationFinished_();
}

void WebViewHost::onPosterRequest(WebKitURISchemeRequest* request, gpointer data) {
  Controller* controller = static_cast<PosterServer*>(data)->controller;
  g_object_ref(request);
  spawn([controller, request]() -> Task<void> {
    std::optional<std::string> bytes =
        co_await controller->posterData(webkit_uri_scheme_request_get_uri(request));
    if (!bytes) {
      failPosterRequest(request);
    } else {
      gsize length = bytes->size();
      // The stream owns the bytes from here on.
      auto* owned = new std::string(std::move(*bytes));
      GBytes* data = g_bytes_new_with_free_func(
          owned->data(), length, [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
      GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
      webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), "image/jpeg");
      g_object_unref(stream);
      g_bytes_unref(data);
    }
    g_object_unref(request);
  });
}

}  // namespace brisek
