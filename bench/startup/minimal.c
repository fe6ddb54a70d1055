/* The smallest WebKitGTK program that loads a page from a custom scheme: the
 * start-up benchmark's reference. Prints "loaded" once the page has loaded.
 * Built with QUORVY_FRONT_END_DIR it is the benchmark's floor instead: the
 * same program showing our front end, its files read from the source and
 * generated folders as each is asked for, with the program's scheme and no
 * back end. What that leaves out of the program's start (the asset table, the
 * bridge script, the start-up sequence) only makes it faster, so it bounds
 * ours from below. */
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#ifdef QUORVY_FRONT_END_DIR
#define SCHEME "quorvy-app"
static const char* const folders[] = {QUORVY_FRONT_END_DIR, QUORVY_FRONT_END_GENERATED_DIR};

static const char* mime_of(const char* path) {
    static const char* const types[][2] = {{".html", "text/html"}, {".js", "text/javascript"},
                                           {".css", "text/css"},   {".json", "application/json"},
                                           {".txt", "text/plain"}};
    for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
        if (g_str_has_suffix(path, types[i][0])) return types[i][1];
    return "application/octet-stream";
}

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
    gchar* body = NULL;
    gsize size = 0;
    for (size_t i = 0; i < sizeof folders / sizeof folders[0] && !body; ++i) {
        gchar* file = g_build_filename(folders[i], path, NULL);
        if (!strstr(path, "..")) g_file_get_contents(file, &body, &size, NULL);
        g_free(file);
    }
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, mime_of(path));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

#else
#define SCHEME "minimal"

static const char page[] = "<!doctype html><html><head><meta charset=\"utf-8\"><title>minimal</title></head>"
                           "<body><p>minimal</p></body></html>";

static void on_request(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* body = g_memory_input_stream_new_from_data(page, sizeof page - 1, NULL);
    webkit_uri_scheme_request_finish(request, body, sizeof page - 1, "text/html");
    g_object_unref(body);
}
#endif

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view, (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    printf("loaded\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, SCHEME, on_request, NULL, NULL);
#ifdef QUORVY_FRONT_END_DIR
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, SCHEME);
#endif
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), SCHEME "://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
