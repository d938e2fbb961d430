// A file manager's part in a drag, in a process of its own as a real one is: a window titled
// «Файлы» at the screen's top left whose whole area drags the addresses given on the command
// line (text/uri-list). Runs until it is ended.

#include <gtk/gtk.h>

namespace {

void giveURIs(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uris) {
  gtk_selection_data_set_uris(data, static_cast<gchar**>(uris));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Файлы");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* icon = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), icon);
  static const GtkTargetEntry kURIs = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(icon, GDK_BUTTON1_MASK, &kURIs, 1, GDK_ACTION_COPY);
  g_signal_connect(icon, "drag-data-get", G_CALLBACK(giveURIs), argv + 1);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
