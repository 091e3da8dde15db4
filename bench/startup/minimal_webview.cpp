// The baseline of the start-up benchmark: one GTK window with one web view that loads the stand-in
// chat page from a loopback server, and nothing else. The page finds no bridge and logs so; that
// console line marks the page as ready.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtk/gtk.h>
#include <httplib.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <webkit2/webkit2.h>

#ifndef STARTUP_WEB_DIR
#error "STARTUP_WEB_DIR must name the folder of the stand-in page"
#endif

namespace {

struct Asset {
    std::string bytes;
    std::string type;
};

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The files the chat page pulls, read once so that no request waits on the disk.
std::optional<std::map<std::string, Asset>> load_assets(const std::filesystem::path& dir) {
    const std::pair<const char*, const char*> files[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
    };
    std::map<std::string, Asset> assets;
    for (const auto& [name, type] : files) {
        auto bytes = read_file(dir / name);
        if (!bytes) {
            std::fprintf(stderr, "minimal_webview: cannot read %s\n", (dir / name).c_str());
            return std::nullopt;
        }
        assets["/" + std::string(name)] = Asset{std::move(*bytes), type};
    }
    assets["/"] = assets["/index.html"];
    return assets;
}

struct ServerThread {
    httplib::Server server;
    std::thread thread;

    ~ServerThread() {
        if (thread.joinable()) {
            server.stop();
            thread.join();
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const std::filesystem::path web_dir = argc > 1 ? argv[1] : STARTUP_WEB_DIR;
    auto assets = load_assets(web_dir);
    if (!assets) {
        return 1;
    }

    ServerThread http;
    http.server.set_tcp_nodelay(true);
    http.server.Get(".*", [&assets](const httplib::Request& req, httplib::Response& res) {
        auto it = assets->find(req.path);
        if (it == assets->end()) {
            res.status = 404;
            res.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(it->second.bytes, it->second.type);
    });
    const int port = http.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "minimal_webview: cannot bind a loopback port\n");
        return 1;
    }
    // The socket listens from here on; the engine's first connection waits in its backlog.
    http.thread = std::thread([&http] { http.server.listen_after_bind(); });

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Minimal web view");
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);

    const std::string url = "http://localhost:" + std::to_string(port) + "/";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
