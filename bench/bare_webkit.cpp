// The baseline for window start-up: a bare GTK window with a WebKitGTK view
// loading an empty page; exits when the load has finished. Its milestones go to
// standard error with a UTC time stamp, as the app's debug log writes them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

static void milestone(const char* what) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::fprintf(stderr, "%s.%06ldZ [bare] %s\n", stamp, now.tv_nsec / 1000, what);
}

int main(int argc, char** argv) {
    milestone("main");
    gtk_init(&argc, &argv);
    milestone("toolkit ready");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) milestone("page committed");
                         if (event == WEBKIT_LOAD_FINISHED) {
                             milestone("page loaded");
                             gtk_main_quit();
                         }
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>empty</title>", "about:blank");
    gtk_widget_show_all(window);
    milestone("window shown");
    gtk_main();
    return 0;
}
