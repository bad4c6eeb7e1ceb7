/*
 * Tests how an instrument's identity reply is split, judged and reported. The Identity tests call
 * the parsing and settings helpers directly. The Probe tests serve simulated instruments on
 * loopback addresses, start the simulator and then let the real probe connect to them. The last
 * test goes through the route operation, where address, port, language and model list come from a
 * configuration store instead of ProbeSettings.
 */
#include "instruments/device_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config_store.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "sim_fixture.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::instruments {
namespace {

using namespace std::chrono_literals;

TEST(Identity, SplitsAndChecks) {
    auto id = split_identity("  KESTA , KDS9254 ,SN 1, 2.0 ,extra\n");
    // The count covers every comma-separated field, also the fifth one, which has no member of its
    // own; white space around each field is removed.
    EXPECT_EQ(id.field_count, 5u);
    EXPECT_EQ(id.manufacturer, "KESTA");
    EXPECT_EQ(id.model, "KDS9254");
    EXPECT_EQ(id.serial, "SN 1");
    EXPECT_EQ(id.version, "2.0");
    id = split_identity("KESTA,M,S");
    EXPECT_EQ(id.field_count, 3u);
    EXPECT_EQ(id.version, "");
    // Empty text still counts as one empty field, so a count of 0 does not stand for "no reply"
    // here.
    EXPECT_EQ(split_identity("").field_count, 1u);

    const std::vector<std::string> models = {"KNA5080"};
    // The maker matches without regard to case and as part of a longer name: "kesta technologies"
    // passes for "KESTA".
    EXPECT_TRUE(_check_device_model("kesta technologies", "KNA5080", "KESTA", models));
    EXPECT_FALSE(_check_device_model("KESTA", "kna5080", "KESTA", models));  // model is exact
    EXPECT_FALSE(_check_device_model("OTHER", "KNA5080", "KESTA", models));
    // An empty model list accepts no model; it does not mean "any model".
    EXPECT_FALSE(_check_device_model("KESTA", "KNA5080", "KESTA", {}));
}

TEST(Identity, ScopePortSetting) {
    // Null, blank text, zero and negative numbers all mean that no port is set. Text with spaces
    // and a float with a whole value are still read as a port.
    const std::pair<util::Json, std::optional<int>> cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},  {" ", std::nullopt}, {0, std::nullopt},
        {-5, std::nullopt},      {"0", std::nullopt}, {5025, 5025},        {"5025", 5025},
        {" 5025 ", 5025},        {5025.0, 5025}};
    for (const auto& [value, port] : cases) {
        EXPECT_EQ(parse_scope_port(value), port) << value.dump();
    }
    // A value that is present but unusable throws instead of counting as unset, so a typing error
    // does not silently change how the oscilloscope is reached. 70000 is above the highest port,
    // 65535.
    for (const util::Json& bad :
         {util::Json("50x"), util::Json("5025.5"), util::Json(70000), util::Json::array()}) {
        EXPECT_THROW(parse_scope_port(bad), std::invalid_argument) << bad.dump();
    }
}

TEST(Identity, SupportedModelsFromTexts) {
    // The 3 is dropped because it is not text. A list given as plain text, a section of the wrong
    // type and a missing section each give an empty list, not an exception.
    const auto texts = util::Json::parse(
        R"({"vna": {"supported_models": ["A", 3, "B"]}, "rsa": {"supported_models": "A"},
            "awg": []})");
    EXPECT_EQ(supported_models_of(texts, "vna"), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(supported_models_of(texts, "rsa").empty());
    EXPECT_TRUE(supported_models_of(texts, "awg").empty());
    EXPECT_TRUE(supported_models_of(texts, "scope").empty());
}

// Simulated instruments with the identity replies under test, each on its own address.
class Probe : public ::testing::Test {
  protected:
    // What a probe needs to reach one simulated instrument.
    struct Served {
        std::string host;
        std::uint16_t portmapper_port;
    };

    // Each test calls this before sim_.start(). Port 0 asks for a free port, and the one obtained
    // is handed back so that settings() can pass it to the probe.
    Served serve(const std::string& idn, bool silent = false) {
        const std::string host = "127.0.31." + std::to_string(++hosts_);
        auto vna = std::make_shared<sim::SimVna>(sim::Identity{});
        vna->set_identity_text(idn);
        sim::Vxi11ServerOptions options;
        options.silent = silent;
        return {host, sim::serve_vxi11(sim_.io(), vna, host, 0, options).first};
    }

    ProbeSettings settings(const Served& s, std::string type = "vna") {
        ProbeSettings p;
        p.device_type = std::move(type);
        p.address = s.host;
        p.portmapper_port = s.portmapper_port;
        p.supported_models = {"KNA5080", "KNA5240"};
        // This bounds the wait for an instrument that does not answer; the silent case depends on
        // it to end soon.
        p.timeout = 500ms;
        return p;
    }

    SimThread sim_;
    int hosts_ = 0;
};

TEST_F(Probe, OutcomesOfIdentityReplies) {
    struct Case {
        const char* idn;
        ProbeOutcome outcome;
        bool is_kesta;
        const char* version;
    };
    // The maker and the model are judged apart: KNA9999 is not supported but still counts as a
    // KESTA instrument. Three fields are enough for success, with an empty version. A single field
    // is a format error, and is_kesta is then false although the text equals the maker name.
    const std::vector<Case> cases = {
        {"kesta inc,KNA5080,SN9,3.1", ProbeOutcome::connect_success, true, "3.1"},
        {"OTHER,KNA5080,SN9,3.1", ProbeOutcome::not_kesta, false, "3.1"},
        {"KESTA,KNA9999,SN9,3.1", ProbeOutcome::model_not_supported, true, "3.1"},
        {"KESTA,KNA5240,SN9", ProbeOutcome::connect_success, true, ""},
        {"KESTA", ProbeOutcome::idn_format_error, false, ""},
    };
    // The servers are all set up before the simulator starts; served[i] belongs to cases[i].
    std::vector<Served> served;
    for (const auto& c : cases)
        served.push_back(serve(c.idn));
    sim_.start();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto p = settings(served[i]);
        const ProbeReport report = probe_device_identity(p);
        EXPECT_EQ(report.outcome, cases[i].outcome) << cases[i].idn << " " << report.error;
        // The version is reported for refused instruments too, so the user can see what answered.
        EXPECT_EQ(report.identity.version, cases[i].version) << cases[i].idn;
        const util::Json json = probe_result_json(report, p, "m");
        EXPECT_EQ(json["is_kesta"], cases[i].is_kesta) << cases[i].idn;
        EXPECT_EQ(json["is_supported"], cases[i].outcome == ProbeOutcome::connect_success);
        EXPECT_EQ(json["status"],
                  cases[i].outcome == ProbeOutcome::connect_success ? "success" : "error");
    }
}

TEST_F(Probe, FailuresAnswerConnectFailedOrIpNotSet) {
    const Served silent = serve("KESTA,KNA5080,S,V", true);
    sim_.start();
    // An instrument that never answers and an address without a listener end in the same outcome.
    auto p = settings(silent);
    EXPECT_EQ(probe_device_identity(p).outcome, ProbeOutcome::connect_failed);
    p.address = "127.0.31.250";  // nothing listens there
    const ProbeReport closed = probe_device_identity(p);
    EXPECT_EQ(closed.outcome, ProbeOutcome::connect_failed);
    EXPECT_FALSE(closed.error.empty());
    // A blank address has an outcome of its own, so that the user can be told to enter one.
    for (const char* empty : {"", "   "}) {
        p.address = empty;
        EXPECT_EQ(probe_device_identity(p).outcome, ProbeOutcome::ip_not_set);
    }
}

TEST_F(Probe, SocketScopeRetriesWithCrLf) {
    auto scope = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S", "V"});
    // The same simulated oscilloscope is served over a raw socket and over VXI-11, so the two
    // probes below differ only in the way they reach it.
    const auto port = sim::serve_socket(sim_.io(), scope, "127.0.0.1", 0, {true, false});
    const auto vxi_pm = sim::serve_vxi11(sim_.io(), scope, "127.0.31.200", 0).first;
    sim_.start();
    ProbeSettings p;
    p.device_type = "scope";
    p.address = "127.0.0.1";
    // A set scope_port makes the probe use the raw socket at that port.
    p.scope_port = port;
    p.supported_models = {"KDS9254"};
    p.timeout = 300ms;
    EXPECT_EQ(probe_device_identity(p).outcome, ProbeOutcome::connect_success);
    // Without a port the scope is an instrument resource; the port is ignored for others.
    p.address = "127.0.31.200";
    p.scope_port.reset();
    p.portmapper_port = vxi_pm;
    EXPECT_EQ(probe_device_identity(p).outcome, ProbeOutcome::connect_success);
}

TEST_F(Probe, RouteOperationFormatsMessagesFromTheStore) {
    const Served unsupported = serve("KESTA,KNA1,SN,1.0");
    sim_.start();
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "Resources");
    // The real text file is copied because both the message wording and the list of supported
    // models are checked against it.
    std::filesystem::copy_file(source_dir() / "Resources/ui_texts.json",
                               dir.path() / "Resources/ui_texts.json");
    // No ProbeSettings are passed on this path, so the simulator's portmapper port has to reach
    // the probe through the configuration.
    util::write_json_file(
        dir.path() / "Resources/config.json",
        {{"maker_name", "KESTA"}, {"vxi11_portmapper_port", unsupported.portmapper_port}});
    util::write_json_file(dir.path() / "project/config/config.json", {{"language", "en"}});
    config::ConfigStore store(dir.path());

    boost::asio::io_context loop;
    // Spawns the operation on the local loop and drives that loop until the future is ready. An
    // io_context that runs out of work stops, and a later run_for would return at once; restart()
    // before each slice lets it pick up work that arrives afterwards. get() also rethrows an
    // exception from the operation.
    auto run = [&](std::optional<std::string> address) {
        auto f = boost::asio::co_spawn(
            loop, connect_device_and_check_model(store, "vna", std::move(address)),
            boost::asio::use_future);
        while (f.wait_for(0s) != std::future_status::ready) {
            loop.restart();
            loop.run_for(10ms);
        }
        return f.get();
    };
    const util::Json result = run(unsupported.host);
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["message"],
              "VNA model KNA1 is not supported. Supported models: KNA5080, KNA5240.");
    EXPECT_EQ(result["is_kesta"], true);
    EXPECT_EQ(result["is_supported"], false);
    // The identity fields are filled in even when the model is refused.
    EXPECT_EQ(result["serial"], "SN");

    // Without an address the operation falls back to the saved one. The project configuration
    // above holds only the language, so there is none and the identity stays empty.
    const util::Json none = run(std::nullopt);
    EXPECT_EQ(none["status"], "error");
    EXPECT_EQ(none["manufacturer"], "");
    EXPECT_EQ(none["message"],
              "The vector network analyzer IP address is not set. Enter it on the Settings page "
              "and try again.");
}

}  // namespace
}  // namespace kesta::instruments
