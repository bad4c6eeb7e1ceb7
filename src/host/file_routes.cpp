#include "host/file_routes.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "config/resource_files.hpp"
#include "host/page_template.hpp"
#include "util/safe_path.hpp"

namespace kesta::host {

namespace fs = std::filesystem;

namespace {

// A path below dir made of safe components only ("vendor/app.js").
std::optional<fs::path> safe_join_relative(const fs::path& dir, std::string_view tail) {
    // Joins one component per turn: "vendor/app.js" adds "vendor", then "app.js". A trailing
    // slash, as in "vendor/", gives nothing. An empty tail returns dir itself, which file_within
    // answers with 404 because a folder is not a regular file.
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

// A file of one resource folder ("images", "socket.io") by its name: the
// build's copy, else the installation's.
Response serve_resource(const fs::path& base_dir, const char* folder, const Request& request) {
    for (const fs::path& root : config::resource_dirs(base_dir)) {
        const fs::path dir = root / folder;
        auto path = util::safe_join(dir, request.route_tail);
        if (!path) return Response::not_found();
        std::error_code ec;
        if (fs::is_regular_file(*path, ec)) return Response::file_within(dir, *path);
    }
    return Response::not_found();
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
    // The report logo too: the guide shows it.
    for (const char* folder : {"images", "HtmlTemplate"}) {
        router.add_prefix_sync(
            "GET", std::string("/Resources/") + folder + "/",
            [base, folder](const Request& r) { return serve_resource(base, folder, r); });
    }
    for (const char* folder : {"EULA", "Help"}) {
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
    // The reports a test or a stop wrote, as pages of the station for a
    // browser on this or another host: a file of project/report and the
    // pictures the HTML report links (data/<name>), each resolved inside the
    // project.
    router.add_prefix_sync("GET", "/report/", [base](const Request& r) {
        const std::string_view tail = r.route_tail;
        const bool picture = tail.starts_with("data/");
        const auto path =
            picture ? util::safe_join(base / config::PROJECT_REPORT_DATA_DIR, tail.substr(5))
                    : util::safe_join(base / config::PROJECT_REPORT_DIR, tail);
        return path ? Response::file_within(base / config::PROJECT_DIR, *path)
                    : Response::not_found();
    });
    // The page's client of the live channel, made part of the build.
    router.add_prefix_sync("GET", "/socket.io/", [base](const Request& r) {
        if (r.route_tail != "socket.io.js" && r.route_tail != "socket.io.js.map" &&
            r.route_tail != "socket.io.min.js" && r.route_tail != "socket.io.min.js.map")
            return Response::not_found();
        return serve_resource(base, "socket.io", r);
    });
}

}  // namespace kesta::host
