#include "host/file_routes.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "host/page_template.hpp"
#include "util/safe_path.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

// A path below dir made of safe components only ("vendor/app.js").
std::optional<fs::path> safe_join_relative(const fs::path& dir, std::string_view tail) {
    fs::path out = dir;
    while (!tail.empty()) {
        auto slash = tail.find('/');
        auto joined = util::safe_join(out, tail.substr(0, slash));
        if (!joined) return std::nullopt;
        out = *joined;
        tail = slash == std::string_view::npos ? std::string_view{} : tail.substr(slash + 1);
        if (slash != std::string_view::npos && tail.empty()) return std::nullopt;
    }
    return out;
}

Response serve_from(const fs::path& dir, const Request& request) {
    auto path = util::safe_join(dir, request.route_tail);
    if (!path) return Response::not_found();
    return Response::file_within(dir, *path);
}

// The socket.io-client package: beside the installation, else beside the
// program (a build tree under the repository).
std::optional<fs::path> socket_io_client_dir(const fs::path& base_dir) {
    std::vector<fs::path> roots{base_dir};
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (fs::path p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
            roots.push_back(p);
    }
    for (const auto& root : roots) {
        fs::path dist = root / "node_modules" / "socket.io-client" / "dist";
        if (fs::is_directory(dist, ec)) return dist;
    }
    return std::nullopt;
}

}  // namespace

void add_file_routes(Router& router, FileServices services) {
    const fs::path base = services.base_dir;
    const fs::path resources = base / "Resources";
    config::ConfigStore& store = *services.store;
    const bool os_mode = services.kesta_os_mode;
    router.add_sync("GET", "/", [&store, resources, os_mode](const Request&) {
        auto page = util::read_text_file(resources / "index.html");
        if (!page) return Response::not_found();
        return Response::text(render_page_template(*page, store.load_config(), os_mode),
                              "text/html; charset=utf-8");
    });
    for (const char* folder : {"images", "EULA", "Help"}) {
        router.add_prefix_sync(
            "GET", std::string("/Resources/") + folder + "/",
            [dir = resources / folder](const Request& r) { return serve_from(dir, r); });
    }
    // Page scripts and styles may sit in subfolders; each part is checked.
    for (const char* folder : {"js", "css"}) {
        auto handler = [dir = resources / folder](const Request& r) {
            auto path = safe_join_relative(dir, r.route_tail);
            return path ? Response::file_within(dir, *path) : Response::not_found();
        };
        router.add_prefix_sync("GET", std::string("/Resources/") + folder + "/", handler);
        router.add_prefix_sync("GET", std::string("/") + folder + "/", handler);
    }
    router.add_sync("GET", "/Resources/ui_texts.json", [resources](const Request&) {
        Response r = Response::file(resources / "ui_texts.json");
        r.headers = {{"Cache-Control", "no-cache, no-store, must-revalidate"},
                     {"Pragma", "no-cache"},
                     {"Expires", "0"}};
        return r;
    });
    router.add_prefix_sync("GET", "/data/", [base](const Request& r) {
        for (const fs::path& dir :
             {base / "project" / "report" / "data", base / "project" / "waveform"}) {
            auto path = util::safe_join(dir, r.route_tail);
            if (!path) return Response::not_found();
            std::error_code ec;
            if (fs::is_regular_file(*path, ec)) return Response::file_within(dir, *path);
        }
        std::error_code ec;
        if (fs::is_directory(base / "data", ec)) return serve_from(base / "data", r);
        return Response::not_found();
    });
    // The report as a page of the station, for a browser that cannot open the
    // station's own files: the report, its PDF and the pictures it links, each
    // resolved inside the project.
    router.add_prefix_sync("GET", "/report/", [base](const Request& r) {
        const fs::path project = base / config::PROJECT_DIR;
        const fs::path report = base / config::PROJECT_REPORT_DIR;
        const std::string_view tail = r.route_tail;
        std::optional<fs::path> path;
        if (tail == "Report.html" || tail == "Report.pdf") {
            path = report / tail;
        } else if (tail.starts_with("data/")) {
            path = util::safe_join(base / config::PROJECT_REPORT_DATA_DIR, tail.substr(5));
        }
        return path ? Response::file_within(project, *path) : Response::not_found();
    });
    router.add_prefix_sync("GET", "/socket.io/", [base](const Request& r) {
        if (r.route_tail != "socket.io.js" && r.route_tail != "socket.io.js.map" &&
            r.route_tail != "socket.io.min.js" && r.route_tail != "socket.io.min.js.map")
            return Response::not_found();
        auto dist = socket_io_client_dir(base);
        if (!dist) return Response::not_found();
        return Response::file_within(*dist, *dist / r.route_tail);
    });
}

}  // namespace kesta::host
