// The Wayland tests' known client: a full-screen window in four coloured quarters (red top left, green
// top right, blue bottom left, white bottom right), so that a picture of the screen shows where each
// channel and each corner went. An 8-pixel square in the bottom-right corner blinks, as a live screen
// changes: the compositor sends a screencast frame only when something changes, so a stream started on a
// screen that never changes may wait for its first frame.
//
// What the pointer does over it goes to standard output, one line each, for the tests to read: "wheel DX DY"
// for every wheel step (positive DY scrolls down) and "pointer X Y" where the pointer moved to.
#include <gtk/gtk.h>
#include <stdio.h>

static int blink = 0;

static gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
  const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
  for (int i = 0; i < 4; ++i) {
    cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
    cairo_rectangle(cr, (i % 2) * w / 2, (i / 2) * h / 2, w / 2, h / 2);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, blink % 2 ? 0.5 : 0, 0, 0);
  cairo_rectangle(cr, w - 8, h - 8, 8, 8);
  cairo_fill(cr);
  return TRUE;
}

static gboolean tick(gpointer window) {
  ++blink;
  GtkWidget* widget = GTK_WIDGET(window);
  gtk_widget_queue_draw_area(widget, gtk_widget_get_allocated_width(widget) - 8,
                             gtk_widget_get_allocated_height(widget) - 8, 8, 8);
  return G_SOURCE_CONTINUE;
}

static gboolean on_scroll(GtkWidget*, GdkEventScroll* event, gpointer) {
  double dx = 0, dy = 0;
  switch (event->direction) {
    case GDK_SCROLL_SMOOTH: dx = event->delta_x, dy = event->delta_y; break;
    case GDK_SCROLL_UP: dy = -1; break;
    case GDK_SCROLL_DOWN: dy = 1; break;
    case GDK_SCROLL_LEFT: dx = -1; break;
    case GDK_SCROLL_RIGHT: dx = 1; break;
  }
  if (dx != 0 || dy != 0) printf("wheel %g %g\n", dx, dy);
  fflush(stdout);
  return TRUE;
}

static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer) {
  printf("pointer %g %g\n", event->x_root, event->y_root);
  fflush(stdout);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quarters");
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(draw), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_add_events(window, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK | GDK_POINTER_MOTION_MASK);
  g_signal_connect(window, "scroll-event", G_CALLBACK(on_scroll), nullptr);
  g_signal_connect(window, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  g_timeout_add(100, tick, window);
  gtk_main();
  return 0;
}
