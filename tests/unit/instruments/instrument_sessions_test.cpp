/*
 * Connects InstrumentSessions to simulated instruments on loopback addresses and checks which
 * sessions it opens, keeps, replaces or refuses. The fixture serves the simulators, writes their
 * ports into a temporary resources configuration and builds the sessions on top of it. A test then
 * changes the configuration or a simulated instrument, drives the connect coroutine to its end
 * with run() and looks at the session pointers, the stored identity or the failure result. The
 * simulators live on their own thread, so once it runs their state is reached through run_on.
 */
#include "instruments/instrument_sessions.hpp"

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "config/device_store.hpp"
#include "instruments/instrument_fault.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "sim_fixture.hpp"
#include "tests/unit/loopback_hosts.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/offload.hpp"

namespace kesta::instruments {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A station installation in a temporary folder with the four simulated
// instruments: a socket oscilloscope and VXI-11 VNA, RSA and AWG.
class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        scope_ = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S1", "V1"});
        vna_ = std::make_shared<sim::SimVna>(sim::Identity{"Kesta", "KNA5080", "S2", "V2"});
        rsa_ = std::make_shared<sim::SimRsa>(sim::Identity{"KESTA", "KSA6040", "S3", "V3"});
        awg_ = std::make_shared<sim::SimAwg>(sim::Identity{"KESTA", "KFG3252", "S4", "V4"});
        // Port 0 lets the system pick a free port. The same oscilloscope is served twice, so a
        // test can switch to a second port that works just as well.
        scope_port_ = sim::serve_socket(sim_.io(), scope_, "127.0.0.1", 0);
        scope2_port_ = sim::serve_socket(sim_.io(), scope_, "127.0.0.1", 0);
        // The first VXI-11 server chooses the portmapper port and the next two are given it. All
        // three must share it, because the configuration has room for a single
        // vxi11_portmapper_port; the loopback host tells the instruments apart.
        pm_ = sim::serve_vxi11(sim_.io(), vna_, loopback_host(1), 0).first;
        sim::serve_vxi11(sim_.io(), rsa_, loopback_host(2), pm_);
        sim::serve_vxi11(sim_.io(), awg_, loopback_host(3), pm_);
        sim_.start();

        std::filesystem::create_directories(dir_.path() / "Resources");
        std::filesystem::copy_file(source_dir() / "Resources/ui_texts.json",
                                   dir_.path() / "Resources/ui_texts.json");
        // Written only now because the ports are not known until the simulators are served.
        resources_ = {
            {"scope_port", scope_port_}, {"maker_name", "KESTA"}, {"vxi11_portmapper_port", pm_}};
        util::write_json_file(dir_.path() / "Resources/config.json", resources_);
        store_ = std::make_unique<config::ConfigStore>(dir_.path());
        set_config({{"scope_ip", "127.0.0.1"},
                    {"vna_ip", loopback_host(1)},
                    {"rsa_ip", loopback_host(2)},
                    {"awg_ip", loopback_host(3)}});
        // The settings are passed as a callback, not as a value, so a test can change the
        // configuration or linearity_method_ later without building the sessions anew.
        sessions_ = std::make_unique<InstrumentSessions>(*store_, [this] { return settings(); });
    }

    void TearDown() override {
        // Disconnecting comes before the simulators stop, so that the sessions close against
        // instruments that still answer.
        run(sessions_->_disconnect_all_devices());
        sim_.stop();
    }

    // Merges the given keys into the stored configuration; keys that are not named keep their
    // values.
    void set_config(util::Json values) {
        util::Json config = store_->load_config();
        for (auto& [k, v] : values.items())
            config[k] = v;
        store_->save_config(config);
    }
    // Takes JSON and not a number, since tests also pass text and null. The file is written
    // without going through the store, so the store's cached copy has to be dropped or the old
    // port would stay in force.
    void set_scope_port(util::Json port) {
        resources_["scope_port"] = std::move(port);
        util::write_json_file(dir_.path() / "Resources/config.json", resources_);
        store_->invalidate_resources_config_cache();
    }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // Blocks the test thread until the coroutine has finished and hands back its result; an
        // exception from the coroutine reaches the test, as the unreachable generator shows.
        return run_coroutine(loop_, std::move(task));
    }

    SimThread sim_;
    TempDir dir_;
    asio::io_context loop_;
    util::Json resources_;
    std::unique_ptr<config::ConfigStore> store_;
    // The settings in force: the configuration's, with the test's linearity method.
    config::RunSettings settings() const {
        config::RunSettings s = config::run_settings_of(store_->load_config());
        s.linearity_test_method = linearity_method_;
        return s;
    }
    std::string linearity_method_;
    // Declared after store_, which it is built on, and therefore destroyed before it.
    std::unique_ptr<InstrumentSessions> sessions_;
    std::shared_ptr<sim::SimScope> scope_;
    std::shared_ptr<sim::SimVna> vna_;
    std::shared_ptr<sim::SimRsa> rsa_;
    std::shared_ptr<sim::SimAwg> awg_;
    std::uint16_t scope_port_ = 0, scope2_port_ = 0, pm_ = 0;
};

TEST_F(Sessions, ScopeConnectStoresIdentityAndFollowsTheAddress) {
    int startup_runs = 0;
    sessions_->set_startup_script_runner([&](bool) -> asio::awaitable<bool> {
        ++startup_runs;
        co_return true;
    });
    // With true the connect opens the session but leaves the start-up script alone, hence the
    // count of 0 below.
    ASSERT_TRUE(run(sessions_->_connect_scope(true)));
    EXPECT_EQ(startup_runs, 0);
    const auto device = config::load_device_info(*store_);
    EXPECT_EQ(device["scope_model"], "KDS9254");
    EXPECT_EQ(device["scope_serial"], "S1");
    // Connecting one instrument stores that one's identity; the VNA's model still reads as empty
    // text.
    EXPECT_EQ(device["vna_model"], "");

    // Holding the first session keeps it alive, so a later session cannot reuse its memory and
    // compare equal by accident.
    const auto first = sessions_->scope;
    ASSERT_TRUE(run(sessions_->_connect_scope()));
    EXPECT_EQ(sessions_->scope, first) << "same address keeps the session";
    EXPECT_EQ(startup_runs, 0);

    set_config({{"scope_ip", " localhost "}});
    ASSERT_TRUE(run(sessions_->_connect_scope()));
    EXPECT_NE(sessions_->scope, first);
    EXPECT_EQ(sessions_->_scope_session_ip, "localhost");
    // This connect was made without the true argument and opened a new session, so the script ran
    // once; the earlier plain connect reused a session and did not run it.
    EXPECT_EQ(startup_runs, 1);
    EXPECT_EQ(sessions_->scope->query("*IDN?"), "KESTA,KDS9254,S1,V1");
}

TEST_F(Sessions, ScopeResourceStringFollowsScopePort) {
    // Without a port the oscilloscope is an instrument resource: here one
    // that does not exist, so the connect fails and leaves no session.
    for (const util::Json& none : {util::Json(0), util::Json(""), util::Json(nullptr)}) {
        // The number 0, empty text and null all count as no port.
        set_scope_port(none);
        set_config({{"scope_ip", loopback_host(9)}});
        EXPECT_FALSE(run(sessions_->_connect_scope(true))) << none.dump();
        EXPECT_EQ(sessions_->scope, nullptr);
        EXPECT_FALSE(sessions_->_scope_session_ip.has_value());
    }
    // The port may also be given as text. Using the second port shows that the resource string is
    // built from the present setting and not from the fixture's first one.
    set_scope_port(std::to_string(scope2_port_));
    set_config({{"scope_ip", "127.0.0.1"}});
    ASSERT_TRUE(run(sessions_->_connect_scope(true)));
    EXPECT_EQ(sessions_->scope->resource_name(),
              "TCPIP::127.0.0.1::" + std::to_string(scope2_port_) + "::SOCKET");
}

TEST_F(Sessions, RefusedAndShortIdentities) {
    // The manufacturer is accepted but the model is not, so the connect fails and the session is
    // dropped.
    sim_.run_on([&] { vna_->set_identity_text("KESTA,KNA0000,S,V"); });
    EXPECT_FALSE(run(sessions_->_connect_vna()));
    EXPECT_EQ(sessions_->vna, nullptr);
    sim_.run_on([&] { vna_->set_identity_text("KESTA,KNA5240,S9,V9"); });
    EXPECT_TRUE(run(sessions_->_connect_vna())) << "a refused model is checked again";
    EXPECT_EQ(config::load_device_info(*store_)["vna_serial"], "S9");

    // Three fields: the session stays without a check and nothing is stored.
    sim_.run_on([&] { rsa_->set_identity_text("OTHER,X,S"); });
    EXPECT_TRUE(run(sessions_->_connect_rsa()));
    EXPECT_NE(sessions_->rsa, nullptr);
    EXPECT_EQ(config::load_device_info(*store_)["rsa_manufacturer"], "");

    // Four fields this time, so the identity is checked, and the foreign manufacturer is refused
    // even though the model is a known one.
    sim_.run_on([&] { scope_->set_identity_text("OTHER,KDS9254,S,V"); });
    EXPECT_FALSE(run(sessions_->_connect_scope(true)));
    EXPECT_EQ(sessions_->scope, nullptr);
}

TEST_F(Sessions, OpenVnaIgnoresAddressChangesUntilReset) {
    ASSERT_TRUE(run(sessions_->_connect_vna()));
    const auto first = sessions_->vna;
    // No simulator serves this address. The connect still succeeds because an open VNA session is
    // returned without a look at the address, unlike the oscilloscope's.
    set_config({{"vna_ip", "127.0.32.99"}});
    EXPECT_TRUE(run(sessions_->_connect_vna()));
    EXPECT_EQ(sessions_->vna, first);
    run(sessions_->_disconnect_all_devices());
    EXPECT_EQ(sessions_->vna, nullptr);
    // After the disconnect the new address is used for the first time, and the connect fails.
    EXPECT_FALSE(run(sessions_->_connect_vna()));
}

// Each session owns its connection: replacing the shared resource manager,
// as every new oscilloscope session does, leaves the others working.
TEST_F(Sessions, ANewOscilloscopeSessionLeavesTheOtherSessionsUsable) {
    ASSERT_TRUE(run(sessions_->_connect_vna()));
    ASSERT_TRUE(run(sessions_->_connect_awg()));
    // A copy of the pointer keeps the old manager alive, so it can still be asked whether it was
    // closed.
    const auto manager = sessions_->rm;
    ASSERT_TRUE(run(sessions_->_connect_scope(true)));
    EXPECT_NE(sessions_->rm, manager);
    EXPECT_TRUE(manager->is_closed());
    const auto vna = sessions_->vna;
    // The query blocks, so it runs through offload. The lambda captures nothing and takes the
    // session by value, which puts the session in the coroutine's own frame for as long as it is
    // suspended.
    auto ask = [](std::shared_ptr<visa::Session> s) -> asio::awaitable<std::string> {
        auto job = [s] { return s->query("*IDN?"); };
        co_return co_await util::offload(std::move(job));
    };
    EXPECT_EQ(run(ask(vna)), "Kesta,KNA5080,S2,V2");
    EXPECT_EQ(run(ask(sessions_->awg)), "KESTA,KFG3252,S4,V4");
    ASSERT_TRUE(run(sessions_->_connect_vna()));
    EXPECT_EQ(sessions_->vna, vna) << "the open session stays in use";
    // And the oscilloscope's own disconnect leaves them too.
    run(sessions_->_disconnect_scope());
    EXPECT_EQ(run(ask(vna)), "Kesta,KNA5080,S2,V2");
}

TEST_F(Sessions, PatternChoosesItsInstruments) {
    // With this method a nonlinear pattern needs the generator and the RSA, and the oscilloscope
    // stays unopened.
    linearity_method_ = "spectrum_analyzer";
    auto r = run(sessions_->_connect_device_for_pattern("PAIR_A_TM_4_P1_NONLINEAR"));
    EXPECT_TRUE(r.success);
    EXPECT_NE(sessions_->awg, nullptr);
    EXPECT_NE(sessions_->rsa, nullptr);
    EXPECT_EQ(sessions_->scope, nullptr);
    EXPECT_EQ(sessions_->_get_device_type("PAIR_A_TM_4_P1_NONLINEAR", false), "RSA");
    // The last argument selects the generator instead of the measuring instrument: the same
    // pattern gives "RSA" with false and the AWG session with true.
    EXPECT_EQ(sessions_->_get_device_for_pattern("PAIR_A_TM_4_P1_NONLINEAR", true), sessions_->awg);

    linearity_method_ = "oscilloscope";
    r = run(sessions_->_connect_device_for_pattern("PAIR_B_TM_4_P2_NONLINEAR"));
    EXPECT_TRUE(r.success);
    EXPECT_NE(sessions_->scope, nullptr);
    EXPECT_EQ(sessions_->_get_device_type("PAIR_B_TM_4_P2_NONLINEAR", false), "Oscilloscope");

    r = run(sessions_->_connect_device_for_pattern("PAIR_C_TM_5_RL"));
    EXPECT_TRUE(r.success);
    EXPECT_EQ(sessions_->_get_device_for_pattern("PAIR_C_TM_5_RL", false), sessions_->vna);
    // Without a pattern the answer is the oscilloscope.
    EXPECT_EQ(sessions_->_get_device_type(std::nullopt, false), "Oscilloscope");

    // Open sessions have to go first; an open VNA session, for one, would hide the address change
    // made further down.
    run(sessions_->_disconnect_all_devices());
    set_config({{"awg_ip", ""}});
    r = run(sessions_->_connect_device_for_pattern("PAIR_A_TM_4_P1_NONLINEAR"));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.failed_device, "AWG");
    // The JSON form carries just these two keys here; address and reason are read from the result
    // itself.
    EXPECT_EQ(r.to_json(), (util::Json{{"success", false}, {"failed_device", "AWG"}}));
    set_config({{"vna_ip", "127.0.32.99"}});
    r = run(sessions_->_connect_device_for_pattern("PAIR_D_TM_5_RL"));
    EXPECT_EQ(r.failed_device, "VNA");
    // The operator is told where it was looked for and why it did not open.
    EXPECT_EQ(r.address, "TCPIP::127.0.32.99::INSTR");
    EXPECT_FALSE(r.reason.empty());
}

TEST_F(Sessions, DifferentialProbeFollowsTheConfiguration) {
    EXPECT_FALSE(sessions_->_is_differential_probe_pattern("PAIR_D_TM_3_SLAVE"));
    // The setting concerns the slave pattern of pair D; the same pattern on pair C stays
    // single-ended.
    set_config({{"slave_probe_differential", true}});
    EXPECT_TRUE(sessions_->_is_differential_probe_pattern("PAIR_D_TM_3_SLAVE"));
    EXPECT_FALSE(sessions_->_is_differential_probe_pattern("PAIR_C_TM_3_SLAVE"));
}

TEST_F(Sessions, SafeQueryFloatRetriesThenGivesUp) {
    ASSERT_TRUE(run(sessions_->_connect_awg()));
    // Sets the voltage on the simulator directly, so the session's query is the only traffic under
    // test.
    sim_.run_on([&] { awg_->execute("SOUR1:VOLT 0.45"); });
    EXPECT_EQ(run(sessions_->_safe_query_float(sessions_->awg, "SOUR1:VOLT?", "AWG电压")), 0.45);

    // A reply that is never a number: three attempts, then absent.
    std::size_t before = 0;
    sim_.run_on([&] {
        awg_->execute("SOUR1:VOLT abc");
        // Taken after the command above, so that the difference further down counts queries alone.
        before = awg_->history().size();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(sessions_->_safe_query_float(sessions_->awg, "SOUR1:VOLT?", "AWG电压")),
              std::nullopt);
    // The pauses between the attempts add up to at least 1.6 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1600ms);
    std::size_t queries = 0;
    sim_.run_on([&] { queries = awg_->history().size() - before; });
    EXPECT_EQ(queries, 3u);

    EXPECT_EQ(run(sessions_->_safe_query_float(nullptr, "X?", "无会话", 1)), std::nullopt);

    // A generator that does not answer is asked once: another try would
    // only wait as long again.
    sessions_->awg->set_timeout(200ms);
    // A stopped generator keeps its connection open and sends no reply, which is why closed() is
    // false in the exception below.
    sim_.run_on([&] { awg_->set_stopped(true); });
    try {
        run(sessions_->_safe_query_float(sessions_->awg, "SOUR1:VOLT?", "AWG电压"));
        ADD_FAILURE() << "a silent generator answered";
    } catch (const InstrumentUnreachable& e) {
        EXPECT_EQ(e.device_type(), "AWG");
        EXPECT_EQ(e.command(), "SOUR1:VOLT?");
        EXPECT_FALSE(e.closed());
    }
    util::Json state;
    sim_.run_on([&] { state = awg_->state(); });
    // One query held by the stopped generator proves that no second attempt was sent.
    EXPECT_EQ(state["held"], 1);
}

// An instrument that restarted closed its connections: the next connect
// opens a new session and checks the identity again (the new unit's); one
// that stays away fails the connect, named.
TEST_F(Sessions, AnInstrumentThatRestartedIsConnectedAgainAtItsNextUse) {
    // A simulator thread of its own, so these instruments can be shut down and started again while
    // the fixture's keep running.
    auto lab = std::make_unique<SimThread>();
    // Serves an oscilloscope and a VNA that share one serial. Port 0 asks for free ports; passing
    // the returned ports in again brings the instruments back at the address already configured.
    const auto serve = [&](SimThread& on, const std::string& serial, std::uint16_t scope_port,
                           std::uint16_t portmapper) {
        auto scope =
            std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", serial, "V"});
        auto vna = std::make_shared<sim::SimVna>(sim::Identity{"KESTA", "KNA5080", serial, "V"});
        const std::uint16_t port = sim::serve_socket(on.io(), scope, "127.0.0.1", scope_port);
        const std::uint16_t pm = sim::serve_vxi11(on.io(), vna, loopback_host(9), portmapper).first;
        on.start();
        return std::pair{port, pm};
    };
    const auto [scope_port, portmapper] = serve(*lab, "BEFORE", 0, 0);
    // Set before set_scope_port, which writes the whole of resources_ to the file.
    resources_["vxi11_portmapper_port"] = portmapper;
    set_scope_port(scope_port);
    set_config({{"vna_ip", loopback_host(9)}});
    int startup_runs = 0;
    sessions_->set_startup_script_runner([&](bool) -> asio::awaitable<bool> {
        ++startup_runs;
        co_return true;
    });
    ASSERT_TRUE(run(sessions_->_connect_device_for_pattern("PAIR_A_TM_5")).success);
    ASSERT_TRUE(run(sessions_->_connect_device_for_pattern("PAIR_A_TM_5_RL")).success);
    const auto scope = sessions_->scope;
    const auto vna = sessions_->vna;
    EXPECT_EQ(sessions_->opened("Oscilloscope"), 1u);

    // Destroying the thread closes the connections from the instruments' side, as a restart would.
    lab.reset();
    // The sessions notice the closing a little later, so this polls up to 200 times 10 ms, about 2
    // s. It reports nothing if the time runs out; the checks that follow would then fail.
    auto wait_closed = [](const std::shared_ptr<visa::Session>& s) {
        for (int i = 0; i < 200 && !s->connection_closed(); ++i)
            std::this_thread::sleep_for(10ms);
    };
    wait_closed(scope);
    wait_closed(vna);
    lab = std::make_unique<SimThread>();
    serve(*lab, "AFTER", scope_port, portmapper);
    ASSERT_TRUE(run(sessions_->_connect_device_for_pattern("PAIR_A_TM_5")).success);
    ASSERT_TRUE(run(sessions_->_connect_device_for_pattern("PAIR_A_TM_5_RL")).success);
    EXPECT_NE(sessions_->scope, scope);
    EXPECT_NE(sessions_->vna, vna);
    EXPECT_EQ(startup_runs, 2) << "a restarted oscilloscope gets its start-up script again";
    EXPECT_EQ(sessions_->opened("Oscilloscope"), 2u);
    EXPECT_EQ(sessions_->opened("VNA"), 2u);
    const auto device = config::load_device_info(*store_);
    EXPECT_EQ(device["scope_serial"], "AFTER");
    EXPECT_EQ(device["vna_serial"], "AFTER");

    // Gone for good: the connect fails and names the instrument.
    lab.reset();
    wait_closed(sessions_->scope);
    wait_closed(sessions_->vna);
    EXPECT_EQ(run(sessions_->_connect_device_for_pattern("PAIR_A_TM_5")).failed_device,
              "Oscilloscope");
    EXPECT_EQ(run(sessions_->_connect_device_for_pattern("PAIR_A_TM_5_RL")).failed_device, "VNA");
    // A failed reconnect also drops the dead session instead of leaving it in place.
    EXPECT_EQ(sessions_->scope, nullptr);
    EXPECT_EQ(sessions_->vna, nullptr);
}

}  // namespace
}  // namespace kesta::instruments
