// The station's executor against the simulated lab's families on loopback:
// what a family lacks fails the step within its time-out, named; averages
// are waited for by completion.
#include <utility>

#include <gtest/gtest.h>

#include "kesta-sim/sim_lab.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "script_fixture.hpp"
#include "tests/unit/loopback_hosts.hpp"

namespace kesta::instruments {
namespace {

using util::Json;
using namespace std::chrono_literals;

// The models of the shipped identity check.
std::map<std::string, sim::Identity> identities() {
    return {{"scope", {"KESTA", "KDS9254", "S1", "1"}},
            {"vna", {"KESTA", "KNA5080", "S2", "1"}},
            {"rsa", {"KESTA", "KSA6040", "S3", "1"}},
            {"awg", {"KESTA", "KFG3252", "S4", "1"}}};
}

// Puts a simulated lab behind the script fixture: the scope on a raw socket, the vna and rsa on
// VXI-11. The tests run scripts through the station's own sessions and then look at the state
// inside the simulated instruments.
class DialectRun : public testing::ScriptRunFixture {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, and the number chosen goes to the station
        // through resources_config().
        scope_port_ = sim::serve_socket(sim_.io(), lab_.instrument("scope"), "127.0.0.1", 0);
        portmapper_ =
            sim::serve_vxi11(sim_.io(), lab_.instrument("vna"), loopback_host(1), 0).first;
        // The configuration has room for one portmapper port only, so the rsa reuses the port
        // picked for the vna and is told apart by its loopback address.
        sim::serve_vxi11(sim_.io(), lab_.instrument("rsa"), loopback_host(2), portmapper_);
        // Everything is being served before the simulator thread starts; after this point the lab
        // is read through run_on().
        sim_.start();
        testing::ScriptRunFixture::SetUp();
        std::filesystem::copy_file(source_dir() / "Resources/ui_texts.json",
                                   dir_.path() / "Resources/ui_texts.json");
        // Clears the sessions the base fixture may hold, so that a run has to open its own
        // connections to the simulated instruments.
        sessions_->scope.reset();
        sessions_->_scope_session_ip.reset();
        sessions_->vna.reset();
        sessions_->rsa.reset();
    }
    void TearDown() override {
        // Disconnects while the simulator still answers; stopped first, it would leave the closing
        // sessions without a peer.
        run_coroutine(loop_, sessions_->_disconnect_all_devices());
        sim_.stop();
    }
    Json resources_config() override {
        return {{"scope_port", scope_port_},
                {"vxi11_portmapper_port", portmapper_},
                {"maker_name", "KESTA"},
                {"scpi_command_pause_s", 0}};
    }
    Json config() override {
        return {{"scope_ip", "127.0.0.1"},
                {"vna_ip", loopback_host(1)},
                {"rsa_ip", loopback_host(2)},
                {"data_rate", "10Gbps"}};
    }
    // Reads the instrument on the simulator's thread, so the state is not copied while a server is
    // changing it.
    util::Json state(const char* kind) {
        util::Json out;
        sim_.run_on([&] { out = lab_.instrument(kind)->state(); });
        return out;
    }

    SimThread sim_;
    sim::SimLab lab_{identities(), 3};
    std::uint16_t scope_port_ = 0, portmapper_ = 0;
};

// The station's old peak query: the family has none, so it answers nothing;
// the run fails at the time-out with the instrument's own error, not later
// and not blaming something else.
TEST_F(DialectRun, ACommandTheFamilyLacksFailsTheStepNamingTheInstrumentsError) {
    // This run also opens the scope session, which SetUp left empty and the next line
    // dereferences.
    ASSERT_TRUE(run(Json::array({"*CLS"}), std::nullopt).success);
    // The failing query waits for its full time-out, so a short one keeps the test quick.
    sessions_->scope->set_timeout(300ms);
    const ScriptRunResult result =
        run(Json::array({":FUNCtion2:FFT:PEAK:TABLe?", "READVALUE:{code_pattern}_peak.txt"}),
            "PAIR_A_TM_4_P1_NONLINEAR");
    EXPECT_FALSE(result.success);
    // The message has to carry the command sent, the error the instrument reported for it and the
    // instrument's address, not just the time-out.
    for (const char* part : {"instrument_no_answer", ":FUNCtion2:FFT:PEAK:TABLe?", "-113",
                             "Undefined header", "TCPIP::"})
        EXPECT_NE(result.failure.find(part), std::string::npos) << part << ": " << result.failure;
    // Reading an error takes it off the instrument's queue, so an empty queue shows that it was
    // fetched.
    EXPECT_TRUE(state("scope")["errors"].empty()) << "the station read the error";
}

TEST_F(DialectRun, AveragesAreWaitedForUntilTheyAreDone) {
    lab_.control("MODE PAIR_A_TM_5_RL");
    // Continuous sweeps are switched off and the averages cleared before the wait, so the count
    // starts from zero and stops at 12.
    const Json vna =
        Json::array({"*CLS", ":SENSe1:AVERage:COUNt 12", ":SENSe1:AVERage:STATe ON",
                     ":TRIGger:SEQuence:SOURce BUS", ":TRIGger:SEQuence:AVERage ON",
                     ":INITiate1:CONTinuous OFF", ":SENSe1:AVERage:CLEar", "WAIT_VNA_DONE"});
    ASSERT_TRUE(run(vna, "PAIR_A_TM_5_RL").success);
    // A wait that returned early would show fewer than the 12 averages asked for.
    EXPECT_EQ(state("vna")["averages_done"], 12);

    linearity_method_ = "spectrum_analyzer";
    // The same check for the other VXI-11 instrument, with 30 averages and no trigger commands.
    const Json rsa = Json::array({"*CLS", ":INSTrument:SELect SA", ":TRACe1:MODE AVERage",
                                  ":SENSe:AVERage:COUNt 30", ":INITiate:CONTinuous OFF",
                                  ":SENSe:AVERage:CLEar", "WAIT_RSA_DONE"});
    ASSERT_TRUE(run(rsa, "PAIR_A_TM_4_P1").success);
    EXPECT_EQ(state("rsa")["averages_done"], 30);
    // An empty queue also shows that this family knows each command in the script.
    EXPECT_TRUE(state("rsa")["errors"].empty());
}

}  // namespace
}  // namespace kesta::instruments
