// A quiet sign that a page is on its way: a thin bar along the top of the page, in the
// app's accent colour, from the window's first frame until the first page is there (a cold
// start may take seconds, and an empty window looks hung), and for each later page load as
// browsers show one. A load that ends within half a second shows nothing, so fast starts
// and fast pages do not flicker.

#include "platform/shell/gtk/loading.h"

#include <string>

#include "platform/shell/gtk/gobject.h"

namespace vestrel::shell::gtk {
namespace {

constexpr guint kShowAfterMs = 500;
constexpr guint kPulseMs = 120;
// WebKit's estimate sits near 0.1 until the first bytes arrive: the bar pulses until then.
constexpr double kKnownProgress = 0.15;

constexpr const char* kKey = "perch-loading";

struct Loading {
  GtkProgressBar* Bar = nullptr;  // owned by the window
  WebKitWebView* View = nullptr;
  guint ShowSource = 0;
  guint PulseSource = 0;
  bool Busy = false;
};

void stopSources(Loading& l) {
  if (l.ShowSource) g_source_remove(l.ShowSource);
  if (l.PulseSource) g_source_remove(l.PulseSource);
  l.ShowSource = l.PulseSource = 0;
}

void update(Loading& l) {
  double progress = webkit_web_view_get_estimated_load_progress(l.View);
  if (progress < kKnownProgress) {
    gtk_progress_bar_pulse(l.Bar);
  } else {
    gtk_progress_bar_set_fraction(l.Bar, progress);
  }
}

gboolean onPulse(gpointer data) {
  auto* l = static_cast<Loading*>(data);
  if (webkit_web_view_get_estimated_load_progress(l->View) < kKnownProgress) update(*l);
  return G_SOURCE_CONTINUE;
}

gboolean onShowTime(gpointer data) {
  auto* l = static_cast<Loading*>(data);
  l->ShowSource = 0;
  if (!l->Busy) return G_SOURCE_REMOVE;
  gtk_progress_bar_set_fraction(l->Bar, 0);
  update(*l);
  gtk_widget_show(GTK_WIDGET(l->Bar));
  l->PulseSource = g_timeout_add(kPulseMs, onPulse, l);
  return G_SOURCE_REMOVE;
}

void begin(Loading& l) {
  l.Busy = true;
  if (!l.ShowSource && !gtk_widget_get_visible(GTK_WIDGET(l.Bar))) {
    l.ShowSource = g_timeout_add(kShowAfterMs, onShowTime, &l);
  }
}

void end(Loading& l) {
  l.Busy = false;
  stopSources(l);
  gtk_widget_hide(GTK_WIDGET(l.Bar));
}

Loading* loadingOf(gpointer bar) {
  return static_cast<Loading*>(g_object_get_data(G_OBJECT(bar), kKey));
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer bar) {
  Loading* l = loadingOf(bar);
  if (!l) return;
  if (event == WEBKIT_LOAD_STARTED) begin(*l);
  if (event == WEBKIT_LOAD_FINISHED) end(*l);
}

void onProgress(GObject*, GParamSpec*, gpointer bar) {
  Loading* l = loadingOf(bar);
  if (l && l->Busy && gtk_widget_get_visible(GTK_WIDGET(l->Bar))) update(*l);
}

std::string colourCSS(const Color& c) {
  // Integers only: a locale's decimal comma in a CSS number would be rejected.
  return "rgb(" + std::to_string(c.R) + "," + std::to_string(c.G) + "," + std::to_string(c.B) + ")";
}

}  // namespace

GtkWidget* WithLoadingBar(GtkWidget* view, const Color& accent) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_widget_set_name(bar, "perch-loading");
  gtk_widget_set_halign(bar, GTK_ALIGN_FILL);
  gtk_widget_set_valign(bar, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(bar, TRUE);
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar), 0.08);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);
  // The page stays usable under the bar.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), bar, TRUE);

  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  std::string rules =
      "progressbar trough { min-height: 3px; background: transparent; border: none;"
      " box-shadow: none; padding: 0; }"
      "progressbar progress { min-height: 3px; background: " +
      colourCSS(accent) + "; border: none; border-radius: 0; box-shadow: none; }";
  gtk_css_provider_load_from_data(css.get(), rules.c_str(), -1, nullptr);
  // A provider on the bar itself reaches its own trough and progress nodes.
  gtk_style_context_add_provider(gtk_widget_get_style_context(bar), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  auto* l = new Loading{GTK_PROGRESS_BAR(bar), WEBKIT_WEB_VIEW(view)};
  g_object_set_data_full(G_OBJECT(bar), kKey, l, [](gpointer data) {
    auto* loading = static_cast<Loading*>(data);
    stopSources(*loading);
    delete loading;
  });
  // The handlers go with the bar (both die with the window).
  g_signal_connect_object(view, "load-changed", G_CALLBACK(onLoadChanged), bar, GConnectFlags(0));
  g_signal_connect_object(view, "notify::estimated-load-progress", G_CALLBACK(onProgress), bar,
                          GConnectFlags(0));
  // The start page's load may already have begun (it starts before the window is built).
  if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) begin(*l);
  return overlay;
}

}  // namespace vestrel::shell::gtk
