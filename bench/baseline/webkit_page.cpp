// The GTK start-up benchmark's baseline: about the least a WebKitGTK program does to show a page. A window
// with a header bar and one web view showing a static page (colours and text, as a first window shows),
// drawn without GL as the application draws its pages. Once the window is mapped it prints
// "window <x> <y> <width> <height>" (its position and the page's size) on standard output, so that the
// benchmark checks its pixels the same way as the application's. Arguments: the page's width and height.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; font: 14px sans-serif; background: #f4f4f6; color: #1d1d1f; }
main { padding: 24px; }
h1 { font-size: 24px; }
.card { background: #fff; border-radius: 10px; padding: 16px; margin-bottom: 16px; box-shadow: 0 1px 3px #0003; }
button { font: inherit; padding: 6px 14px; border-radius: 6px; border: 1px solid #c7c7cc; background: #fff; }
button.primary { background: #0a64d6; color: #fff; border-color: #0a64d6; }
.muted { color: #6e6e73; }
</style></head><body><main>
<h1>Baseline</h1>
<section class="card"><p class="muted">What to capture</p>
<button>Display</button> <button>Window</button> <button>Area</button>
<p><button class="primary">Take Screenshot</button> <button>Start Recording</button></p></section>
<section class="card"><h2>Recent Captures</h2><p class="muted">Screenshots and recordings you take appear here.</p>
</section></main></body></html>)";

struct Shown {
  GtkWidget* window;
  GtkWidget* web;
};

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(shown->window), &x, &y);
  GtkAllocation page;
  gtk_widget_get_allocation(shown->web, &page);
  std::printf("window %d %d %d %d\n", x, y, page.width, page.height);
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  int width = argc > 2 ? std::atoi(argv[1]) : 540;
  int height = argc > 2 ? std::atoi(argv[2]) : 700;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Baseline");
  gtk_window_set_titlebar(GTK_WINDOW(window), bar);
  gtk_widget_show_all(bar);

  GtkWidget* web = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), web);
  gtk_widget_set_size_request(web, 1, 1);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  Shown shown{window, web};
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), &shown);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(web), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
