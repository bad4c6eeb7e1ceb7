/*
 * Runs the result routes on a router whose stores live in a temporary directory, in an order where
 * later requests see what earlier ones left behind. The call helper turns the awaitable dispatch
 * into a plain function call. Two injected functions make effects visible: one wraps a text key in
 * angle brackets, the other records the address it was asked to open. A separate table checks how
 * a scope address becomes a URL, with an empty string for a refusal.
 */
#include "host/result_routes.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/unit/test_dir.hpp"

namespace kesta::host {
namespace {

using util::Json;

TEST(ResultRoutes, ScopeAddressesThatCannotShapeACommand) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.10", "http://192.168.1.10/control.html"},
        {"scope-7.lab.local", "http://scope-7.lab.local/control.html"},
        {"256.1.1.1", ""},
        {"1.2.3", ""},
        {"a b", ""},
        {"host;rm -rf /", ""},
        {"--help", ""},
        {"http://evil/", ""},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(scope_control_url(in), out) << in;
}

Response call(Router& router, std::string method, std::string path, std::string body = "") {
    // The loop belongs to this one call, so run() ends when the dispatch is done and nothing has
    // to be restarted for the next request.
    boost::asio::io_context loop;
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.body = std::move(body);
    Response out;
    boost::asio::co_spawn(loop, router.dispatch(std::move(r)),
                          [&](std::exception_ptr, Response resp) { out = std::move(resp); });
    loop.run();
    return out;
}

TEST(ResultRoutes, ResultsStartupAndScope) {
    TempDir dir;
    // Relative paths, such as "out" in the last request, resolve inside the temporary directory
    // while this object lives.
    ScopedCwd cwd(dir.path());
    config::ConfigStore store(dir.path());
    results::TestResultCache cache;
    analysis::AlgorithmProcessor processor(store);
    sequencer::RunState run_state;
    results::OverlapChoice choice;
    sequencer::OfflineAnalysis offline(store, cache, processor, run_state, choice);
    startup::StartupManager startup(dir.path());
    std::vector<std::string> opened;
    Router router;
    // The members are filled by position, so their order must match the struct. The pointers refer
    // to the locals above, which have to outlive the requests.
    ResultServices services{&store,
                            &cache,
                            &offline,
                            &startup,
                            [](const std::string& key) { return "<" + key + ">"; },
                            {},
                            [&](const std::string& p) {
                                opened.push_back(p);
                                return true;
                            },
                            {}};
    add_result_routes(router, services);

    EXPECT_EQ(Json::parse(call(router, "GET", "/get_test_results").body), Json::array());
    EXPECT_EQ(Json::parse(call(router, "GET", "/api/check_startup_results").body)["has_results"],
              false);
    cache.update_test_result(4, Json{{"name", "X"}, {"status", "PASS"}});
    auto list = Json::parse(call(router, "GET", "/get_test_results").body);
    ASSERT_EQ(list.size(), 1u);
    // The cache was given the number 4, but the route reports the id as a string.
    EXPECT_EQ(list[0]["test_id"], "4");
    EXPECT_EQ(Json::parse(call(router, "GET", "/api/check_startup_results").body)["has_results"],
              true);

    EXPECT_EQ(Json::parse(call(router, "POST", "/api/view_report").body)["message"],
              "<report_not_found>");
    Json bad =
        Json::parse(call(router, "POST", "/api/open_scope", R"({"scope_ip": "x;reboot"})").body);
    EXPECT_EQ(bad["status"], "error");
    Json ok =
        Json::parse(call(router, "POST", "/api/open_scope", R"({"scope_ip": "10.0.0.5"})").body);
    EXPECT_EQ(ok["status"], "success");
    // A single entry also proves that the refused address before it did not reach the opener.
    EXPECT_EQ(opened, std::vector<std::string>{"http://10.0.0.5/control.html"});

    Json saved = Json::parse(
        call(router, "POST", "/save_report_settings", R"({"format": "pdf", "comment": "é"})").body);
    EXPECT_EQ(saved["message"], "<report_settings_saved>");
    EXPECT_EQ(Json::parse(call(router, "GET", "/get_report_settings").body)["comment"], "é");
    // A result is cached by now, but the request selects none, so saving is still refused. This
    // message arrives as the bare key, without the angle brackets.
    Json empty = Json::parse(
        call(router, "POST", "/api/save_report", R"({"format": "html", "path": "out"})").body);
    EXPECT_EQ(empty["message"], "no_test_results_selected");
}

}  // namespace
}  // namespace kesta::host
