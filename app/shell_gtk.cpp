#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <future>
#include <string>

#include "app/shell.h"
#include "client/net/log.h"
#include "client/net/task.h"

namespace tervik::app {

namespace {

// Calls in flight at once; the page polls every 1.5 s beside a few long calls, so this is far above
// what it needs and only stops a runaway page from starting threads without end.
constexpr int kMaxInFlight = 64;

// Nothing of the page may come from elsewhere: every kind of load is held to the page's own scheme
// (and data: pictures and fonts). Inline styles and scripts stay allowed.
constexpr const char* kPolicy =
    "default-src tervik: data: blob: 'unsafe-inline'; connect-src tervik:; object-src 'none'; "
    "base-uri tervik:; form-action 'none'";

// Runs fn on the main thread: at once when called there, else queued for the main loop. Queued
// with an idle source, never g_main_context_invoke: that runs fn on the calling thread whenever the
// main thread does not hold the context at that moment (as during shutdown), and GTK must not be
// touched from two threads.
void onMain(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs fn on the main thread and waits for its result.
template <class T>
T onMainWait(std::function<T()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  std::promise<T> done;
  auto fut = done.get_future();
  onMain([&] { done.set_value(fn()); });
  return fut.get();
}

std::string contentType(const std::string& path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  static const std::pair<const char*, const char*> types[] = {
      {"html", "text/html"},        {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"css", "text/css"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},      {"woff2", "font/woff2"},    {"woff", "font/woff"},
      {"json", "application/json"}, {"ico", "image/x-icon"},   {"txt", "text/plain"},      {"webp", "image/webp"},
  };
  for (auto [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

class GtkShell final : public Window {
 public:
  GtkShell(App& app, Bridge& bridge, const Args& args) : app_(app), bridge_(bridge), args_(args) {}

  int run() {
    gapp_ = gtk_application_new(kInstanceID, G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gapp_, "startup",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkShell*>(self)->startup(); }), this);
    g_signal_connect(gapp_, "activate",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }), this);
    g_signal_connect(gapp_, "shutdown",
                     G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkShell*>(self)->shutdown(); }), this);
    // Our own options were read already; GApplication sees only the program's name.
    char name[] = "tervik";
    char* argv[] = {name, nullptr};
    int rc = g_application_run(G_APPLICATION(gapp_), 1, argv);
    return rc == 0 ? 0 : 1;
  }

  // Window
  void present() override {
    onMain([this] {
      if (!window_) return;
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show_all(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void hide() override {
    onMain([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void quit() override {
    onMain([this] { g_application_quit(G_APPLICATION(gapp_)); });
  }
  void emit(const std::string& event, const core::Json& value) override {
    core::Json args = core::Json::array({event, value});
    std::string script = "window.tervikEvent && window.tervikEvent(..." + core::Dump(args) + ")";
    onMain([this, script] {
      if (!view_) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::string browse() override {
    return onMainWait<std::string>([this] {
      GtkFileChooserNative* d = gtk_file_chooser_native_new("Программа", GTK_WINDOW(window_),
                                                            GTK_FILE_CHOOSER_ACTION_OPEN, "Выбрать", "Отмена");
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), FALSE);
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, "Программы");
      gtk_file_filter_add_mime_type(f, "application/x-executable");
      gtk_file_filter_add_mime_type(f, "application/x-pie-executable");
      gtk_file_filter_add_mime_type(f, "application/x-sharedlib");
      gtk_file_filter_add_mime_type(f, "application/x-shellscript");
      gtk_file_filter_add_mime_type(f, "application/vnd.appimage");
      gtk_file_filter_add_pattern(f, "*.exe");
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(d), f);
      std::string path;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
        if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
          path = p;
          g_free(p);
        }
      }
      g_object_unref(d);
      return path;
    });
  }
  bool copy(const std::string& text) override {
    return onMainWait<bool>([&text] {
      GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!c) return false;
      gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
      // Hand the text to a clipboard manager, if one runs, so it outlives the program.
      gtk_clipboard_store(c);
      return true;
    });
  }
  void openURL(const std::string& url) override {
    onMain([this, url] {
      GError* err = nullptr;
      if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &err)) {
        net::Log().Printf("адрес не открылся: {}", err ? err->message : "?");
        g_clear_error(&err);
      }
    });
  }

 private:
  void startup() {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // The window lives on hidden; quitting is the tray's "Выйти" alone.
    g_application_hold(G_APPLICATION(gapp_));
    buildWindow();
    app_.setWindow(this);
    tray_ = StartTray(app_, args_.socket);
  }

  void activate() {
    if (!activated_) {
      activated_ = true;
      if (!app_.hidden()) present();
      return;
    }
    // A second start of the program: it ends, and this window comes forward.
    app_.Show();
  }

  void shutdown() {
    if (tray_) tray_->stop();
  }

  void buildWindow() {
    std::string data = std::string(g_get_user_cache_dir()) + "/tervik/webview";
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", data.c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, "tervik", &GtkShell::serve, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "tervik");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "tervik");
    if (args_.automation) {
      webkit_web_context_set_automation_allowed(ctx, TRUE);
      g_signal_connect(ctx, "automation-started", G_CALLBACK(&GtkShell::automationStarted), this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tervik", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::tervik", G_CALLBACK(&GtkShell::message), this);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout",
        args_.automation ? TRUE : FALSE,
        // Composited mode sends every frame of the background picture through GL, which without a
        // GPU (software GL: remote desktops, virtual machines) costs most of a core; the page is one
        // small window, painted directly it costs a few percent.
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                         "settings", settings, "is-controlled-by-automation",
                                         args_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(ctx);
    GdkRGBA bg{7 / 255.0, 12 / 255.0, 20 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::contextMenu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::loadChanged), this);
    // No pinch zoom: the page is laid out for the window's size. Touchpad pinches are eaten before
    // the view sees them (WebKitGTK has no setting for it).
    g_signal_connect(view_, "event", G_CALLBACK(+[](GtkWidget*, GdkEvent* ev, gpointer) -> gboolean {
                       return ev->type == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
                     }),
                     nullptr);
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       auto* s = static_cast<GtkShell*>(self);
                       // Only a driving WebDriver closes the view; the page itself never does.
                       if (s->args_.automation) s->app_.Quit();
                     }),
                     this);

    window_ = gtk_application_window_new(gapp_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "tervik");
    gtk_window_set_default_size(w, 440, 720);
    GdkGeometry g{};
    g.min_width = 400;
    g.min_height = 620;
    gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/tervik/shell/icons/tervik.png", nullptr)) {
      gtk_window_set_icon(w, icon);
      g_object_unref(icon);
    }
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: rgb(7,12,20); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* s = static_cast<GtkShell*>(self);
                       if (s->app_.quitting()) return FALSE;
                       s->app_.Hide();
                       return TRUE;
                     }),
                     this);
    webkit_web_view_load_uri(view_, kPageURL);
  }

  static void serve(WebKitURISchemeRequest* req, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    if (path.empty() || path == "/") path = "/index.html";
    GBytes* b = nullptr;
    if (path.find("/../") == std::string::npos)
      b = g_resources_lookup_data(("/tervik/page" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!b) {
      GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "нет файла %s", path.c_str());
      webkit_uri_scheme_request_finish_error(req, e);
      g_error_free(e);
      return;
    }
    gsize n = g_bytes_get_size(b);
    GInputStream* in = g_memory_input_stream_new_from_bytes(b);
    g_bytes_unref(b);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(n));
    g_object_unref(in);
    webkit_uri_scheme_response_set_content_type(resp, contentType(path).c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Security-Policy", kPolicy);
    soup_message_headers_append(h, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
  }

  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    JSCContext* jsc = jsc_value_get_context(value);
    if (s->inFlight_.fetch_add(1) >= kMaxInFlight) {
      s->inFlight_.fetch_sub(1);
      webkit_script_message_reply_return_error_message(reply, "слишком много вызовов окна сразу");
      return TRUE;
    }
    // The page posts an object; its JSON text is what the bridge reads (and bounds).
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string text = raw ? raw : "";
    g_free(raw);
    g_object_ref(jsc);
    webkit_script_message_reply_ref(reply);
    net::Go("вызов окна", [s, jsc, reply, text = std::move(text)] {
      auto out = s->bridge_.Invoke(text);
      s->inFlight_.fetch_sub(1);
      std::string json = out.ok ? core::Dump(out.value) : "";
      onMain([jsc, reply, out = std::move(out), json = std::move(json)] {
        if (out.ok) {
          JSCValue* v = jsc_value_new_from_json(jsc, json.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, out.error.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(jsc);
      });
    });
    return TRUE;
  }

  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    std::string u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.rfind("tervik://app/", 0) == 0) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    // Everything else leaves the window: a link to the web goes to the user's browser.
    webkit_policy_decision_ignore(d);
    if (webkit_navigation_action_is_user_gesture(a)) s->app_.Open(u);
    return TRUE;
  }

  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    // Only text fields keep their menu (cut, copy, paste); reload and back have no place here.
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    auto* s = static_cast<GtkShell*>(self);
    // A window started hidden tells its page so, or the page would poll unseen.
    if (ev == WEBKIT_LOAD_FINISHED && s->app_.hidden()) s->emit("visible", false);
  }

  static void automationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "tervik");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(
        session, "create-web-view",
        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) { return static_cast<GtkShell*>(self)->view_; }), self);
  }

  App& app_;
  Bridge& bridge_;
  Args args_;
  GtkApplication* gapp_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Tray* tray_ = nullptr;
  bool activated_ = false;
  std::atomic<int> inFlight_{0};
};

}  // namespace

int RunShell(App& app, Bridge& bridge, const Args& args) {
  auto* shell = new GtkShell(app, bridge, args);  // lives as long as the process: workers may outlast run()
  return shell->run();
}

}  // namespace tervik::app
