#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <fstream>

#include "app/shell.h"
#include "app/tray_view.h"

namespace tervik::app {

namespace {

// The indicator takes its pictures by name from a folder: the built-in pictures (the program's own
// and one per state) are written to the user's cache once per start.
void writeIcon(const std::string& dir, const std::string& resource, const std::string& name) {
  GBytes* b =
      g_resources_lookup_data(("/tervik/shell/icons/" + resource).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!b) return;
  gsize n = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(b, &n));
  std::string tmp = dir + "/" + name + ".png.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(p, static_cast<std::streamsize>(n));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, dir + "/" + name + ".png", ec);
  g_bytes_unref(b);
}

std::string iconFolder() {
  std::string dir = std::string(g_get_user_cache_dir()) + "/tervik/icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  writeIcon(dir, "tervik.png", "tervik-tray");
  for (const char* state : {"off", "connecting", "on", "error"})
    writeIcon(dir, std::string("tervik-") + state + ".png", std::string("tervik-") + state);
  return dir;
}

class GtkTray final : public Tray {
 public:
  GtkTray(App& app, std::string socket)
      : app_(app),
        poll_(
            std::move(socket), [this](const TrayView& v) { post(v); }, [&app](const ipc::Request& r) { app.Call(r); }) {
  }

  void start() {
    std::string dir = iconFolder();
    ind_ = app_indicator_new_with_path("tervik", "tervik-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    app_indicator_set_title(ind_, "tervik");
    menu_ = gtk_menu_new();
    // The first line says what the tunnel does; it is a label, not an action.
    headline_ = gtk_menu_item_new_with_label("Выключен");
    gtk_widget_set_sensitive(headline_, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), headline_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    toggle_ = gtk_menu_item_new_with_label("Подключить");
    GtkWidget* open = gtk_menu_item_new_with_label("Открыть");
    GtkWidget* quit = gtk_menu_item_new_with_label("Выйти");
    gtk_widget_set_tooltip_text(quit, "Окно закроется, туннель останется как есть");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), toggle_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit);
    g_signal_connect(toggle_, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<GtkTray*>(self)->poll_.Toggle(); }),
                     this);
    g_signal_connect(open, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<GtkTray*>(self)->app_.Show(); }), this);
    g_signal_connect(quit, "activate",
                     G_CALLBACK(+[](GtkMenuItem*, gpointer self) { static_cast<GtkTray*>(self)->app_.Quit(); }), this);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(ind_, GTK_MENU(menu_));
    // Indicators give the menu to every click; the middle click opens the window straight away.
    app_indicator_set_secondary_activate_target(ind_, open);
    app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);

    poll_.Start();
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    poll_.Stop();
    if (ind_) app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
  }

 private:
  // The main loop shows it; `this` outlives the poll (stop joins it before anything is freed).
  // Queued, never invoked here: the poll's thread must not run GTK code (see onMain of the shell).
  void post(const TrayView& v) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* pr = static_cast<std::pair<GtkTray*, TrayView>*>(p);
          pr->first->show(pr->second);
          return G_SOURCE_REMOVE;
        },
        new std::pair<GtkTray*, TrayView>(this, v),
        [](gpointer p) { delete static_cast<std::pair<GtkTray*, TrayView>*>(p); });
  }

  void show(const TrayView& v) {
    if (stopped_) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(toggle_), v.toggle.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(headline_), v.headline.c_str());
    // The picture says the state too, for those who never hover over it.
    if (v.icon != icon_) {
      app_indicator_set_icon_full(ind_, v.icon.c_str(), v.tooltip.c_str());
      icon_ = v.icon;
    }
    // Indicator hosts show the title as the icon's tooltip.
    app_indicator_set_title(ind_, v.tooltip.c_str());
    tooltip_ = v.tooltip;
  }

  App& app_;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* toggle_ = nullptr;
  GtkWidget* headline_ = nullptr;
  std::string icon_ = "tervik-tray";
  std::string tooltip_ = "tervik";
  bool stopped_ = false;
  TrayPoll poll_;  // last: it stops before the widgets it posts to go
};

}  // namespace

// The object is never freed, so the plain pointers held by menu handlers and queued updates stay
// valid.
Tray* StartTray(App& app, const std::string& socket) {
  auto* t = new GtkTray(app, socket);  // lives as long as the process
  t->start();
  return t;
}

}  // namespace tervik::app
