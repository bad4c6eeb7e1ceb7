// docs/API.md against the router's own table: every route registered is
// documented, and every route documented is registered.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "host/station_app.hpp"
#include "tests/unit/test_dir.hpp"

namespace kesta::host {
namespace {

namespace fs = std::filesystem;

// "GET /get_config"; a prefix route as "GET /data/<...>".
std::set<std::string> registered_routes() {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    boost::asio::io_context io;
    StationOptions options;
    options.base_dir = dir.path();
    StationApp app(io, options, {});
    std::set<std::string> out;
    for (const auto& r : app.router().routes())
        out.insert(r.method + " " + r.path + (r.prefix ? "<...>" : ""));
    return out;
}

// The routes the document's headings name: "### `GET /get_config`", several
// to a heading; "<filename>" after a path ending in "/" marks a prefix route.
std::set<std::string> documented_routes(const std::string& doc) {
    static const std::regex heading("^#{2,4} .*$");
    static const std::regex route("`(GET|POST) (/[^` ]*)`");
    static const std::regex placeholder("/<[a-z_]+>$");
    std::set<std::string> out;
    std::istringstream lines(doc);
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, heading)) continue;
        for (std::sregex_iterator it(line.begin(), line.end(), route), end; it != end; ++it)
            out.insert((*it)[1].str() + " " +
                       std::regex_replace((*it)[2].str(), placeholder, "/<...>"));
    }
    return out;
}

TEST(ApiDocumentation, NamesEveryRouteOfTheRouterAndNoOther) {
    const char* source = std::getenv("KESTA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream in(fs::path(source) / "docs" / "API.md");
    ASSERT_TRUE(in) << "docs/API.md";
    std::stringstream text;
    text << in.rdbuf();
    const std::set<std::string> documented = documented_routes(text.str());
    const std::set<std::string> registered = registered_routes();
    ASSERT_GT(registered.size(), 40u);
    for (const auto& r : registered)
        EXPECT_TRUE(documented.count(r)) << "not in docs/API.md: " << r;
    for (const auto& d : documented)
        EXPECT_TRUE(registered.count(d)) << "no such route: " << d;
}

TEST(ApiDocumentation, HeadingsAreReadAsRoutes) {
    EXPECT_EQ(documented_routes("### `GET /a`, `POST /b`\ntext `GET /not_a_heading`\n"
                                "## `GET /data/<filename>`\n#### `POST /api/x_y`"),
              (std::set<std::string>{"GET /a", "POST /b", "GET /data/<...>", "POST /api/x_y"}));
}

}  // namespace
}  // namespace kesta::host
