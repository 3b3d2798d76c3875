// The floor of the window benchmark: a bare GTK window with one WebKitGTK view of an empty page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "tervik");
  gtk_window_set_default_size(GTK_WINDOW(w), 440, 720);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(w), view);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>tervik</title>", "about:blank");
  gtk_widget_show_all(w);
  gtk_main();
}
