/*
 * Checks request validation at three levels: the body size allowed for a route, the parsing of a
 * body into a JSON object or array, and the typed reading of single fields. A refusal travels as a
 * BadRequest exception that carries a status, a message and the name of the field at fault, or
 * "body" when the body as a whole is refused. The last test lets that exception escape from a
 * route handler and reads it back from the router as an error answer in JSON.
 */
#include "host/request_checks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>

#include "host/router.hpp"

namespace kesta::host {
namespace {

// The method and path match the route that the router test registers, so one helper serves both
// direct parsing and dispatch.
Request with_body(std::string body) {
    Request r;
    r.method = "POST";
    r.path = "/x";
    r.body = std::move(body);
    return r;
}

TEST(RequestChecks, BodyLimitsFitWhatEachRouteTakes) {
    EXPECT_EQ(body_limit_for("POST", "/save_items"), 2u * 1024 * 1024);
    EXPECT_EQ(body_limit_for("POST", "/api/save_report"), 256u * 1024);
    // A lower bound rather than an exact figure: a polling post must be able to carry at least
    // 1,000,000 bytes.
    EXPECT_GE(body_limit_for("POST", "/socket.io/"), 1'000'000u);
    for (const char* route : {"/save_config", "/save_offline_data", "/browse_file", "/shutdown",
                              "/start_test", "/no/such/route"})
        EXPECT_EQ(body_limit_for("POST", route), DEFAULT_BODY_LIMIT) << route;
}

TEST(RequestChecks, BodiesAreParsedWithinBoundsAndRefusedClearly) {
    // nested(2) gives {"x":[[]]}, so the outer object adds one level to the number asked for.
    auto nested = [](int levels) {
        return "{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    std::string wide = "{";
    // The loop includes 1000, so the object gets 1001 members, k0 to k1000.
    for (int i = 0; i <= 1000; ++i)
        wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide += "}";

    EXPECT_EQ(json_object_body(with_body(nested(30))).size(), 1u);
    // The 100000 case matters apart from the 40 case: a parser that recursed through each level
    // before refusing could exhaust the stack.
    for (const auto& body : {nested(40), nested(100000), wide}) {
        try {
            json_object_body(with_body(body));
            ADD_FAILURE() << "accepted " << body.substr(0, 20);
        } catch (const BadRequest& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_NE(std::string(e.what()).find("已拒绝"), std::string::npos);
        }
    }
    // Yields false when parse() accepts the body as well as when the refusal has another status or
    // field. An exception of another type is not caught here and fails the test.
    auto refused_as_body = [](const std::function<void()>& parse) {
        try {
            parse();
        } catch (const BadRequest& e) {
            return e.status() == 400 && e.field() == "body";
        }
        return false;
    };
    for (const char* body : {"[1]", "{broken", "\"x\"", "", "  "})
        EXPECT_TRUE(refused_as_body([&] { json_object_body(with_body(body)); })) << body;
    // The second argument lets a blank body stand for an empty object; without it the blank bodies
    // in the loop above are refused.
    EXPECT_EQ(json_object_body(with_body(" \n"), true), util::Json::object());
    // The three leading bytes are a UTF-8 byte order mark, which has to be skipped before the
    // object is parsed.
    EXPECT_EQ(json_object_body(with_body("\xEF\xBB\xBF{\"a\":1}"))["a"], 1);
    EXPECT_TRUE(json_array_body(with_body("[]")).is_array());
    EXPECT_TRUE(refused_as_body([] { json_array_body(with_body("{}")); }));
}

TEST(RequestChecks, FieldsOfTheWrongTypeAreRefusedByName) {
    const util::Json body = {{"text", "a"},       {"flag", true},    {"number", 3},
                             {"list", {1, 2}},    {"ids", {1, "x"}}, {"object", {{"k", 1}}},
                             {"nothing", nullptr}};
    const BodyFields f(body);
    EXPECT_EQ(f.text("text"), "a");
    EXPECT_EQ(f.text("missing", "d"), "d");
    // An explicit null counts as absent, so the default is returned instead of a type refusal.
    EXPECT_EQ(f.text("nothing", "d"), "d");
    EXPECT_TRUE(f.flag("flag"));
    EXPECT_EQ(f.integers("list"), (std::vector<long long>{1, 2}));
    EXPECT_TRUE(f.integers("missing").empty());
    EXPECT_EQ(f.ids("ids"), (util::Json{1, "x"}));
    EXPECT_EQ(f.id("number"), 3);
    EXPECT_TRUE(f.id("nothing").is_null());
    EXPECT_EQ(f.object("object")["k"], 1);

    // Each entry pairs the field that the refusal must name with a read of that field as the wrong
    // type.
    const std::vector<std::pair<std::string, std::function<void()>>> refused{
        {"number", [&] { f.text("number"); }},     {"text", [&] { f.flag("text"); }},
        {"number", [&] { f.integers("number"); }},  // 0 is not [0]
        {"ids", [&] { f.integers("ids"); }},       {"object", [&] { f.ids("object"); }},
        {"list", [&] { f.id("list"); }},           {"text", [&] { f.object("text"); }},
    };
    for (const auto& [field, read] : refused) {
        try {
            read();
            ADD_FAILURE() << field;
        } catch (const BadRequest& e) {
            EXPECT_EQ(e.field(), field);
            EXPECT_NE(std::string(e.what()).find("\"" + field + "\""), std::string::npos);
        }
    }
}

TEST(RequestChecks, TheRouterAnswersARefusal400WithTheField) {
    Router router;
    router.add_sync("POST", "/x", [](const Request& r) {
        const util::Json body = json_object_body(r);
        // The value read is dropped; the call matters because it throws when the field is not a
        // list of integers.
        BodyFields(body).integers("trial_indices");
        return Response::json({{"status", "success"}});
    });
    boost::asio::io_context io;
    auto call = [&](std::string body) {
        std::optional<Response> answer;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                answer = co_await router.dispatch(with_body(body));
            },
            boost::asio::detached);
        // The coroutine refers to body and answer on this stack frame, so the loop must finish it
        // before the lambda returns.
        io.run();
        // run() leaves the context stopped once it is out of work. Without the restart the next
        // call would return at once with answer still empty.
        io.restart();
        return *answer;
    };
    Response refused = call(R"({"trial_indices": 0})");
    EXPECT_EQ(refused.status, 400);
    auto answer = util::Json::parse(refused.body);
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["field"], "trial_indices");
    Response not_object = call("[1]");
    EXPECT_EQ(not_object.status, 400);
    EXPECT_EQ(util::Json::parse(not_object.body)["field"], "body");
    EXPECT_EQ(call(R"({"trial_indices": [0]})").status, 200);
}

}  // namespace
}  // namespace kesta::host
