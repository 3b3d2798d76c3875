// The floor of the window benchmark: a bare dark GTK window with one WebKitGTK view that draws one
// line of text, so its first paint is the web engine's first drawn text, not the window being mapped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "tervik");
  gtk_window_set_default_size(GTK_WINDOW(w), 440, 720);
  // The same dark ground as the program's window, so nothing counts as drawn before the text.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(7,12,20); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  WebKitSettings* settings = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                               WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  GdkRGBA bg{7 / 255.0, 12 / 255.0, 20 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><title>tervik</title>"
                            "<body style='margin:0;background:#070c14;color:#e8eef5;font:600 24px sans-serif'>"
                            "<p style='margin:16px 20px'>tervik · строка текста</p>",
                            "about:blank");
  gtk_widget_show_all(w);
  gtk_main();
}
