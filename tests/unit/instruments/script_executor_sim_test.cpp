// The executor over the real transports: kesta-sim's oscilloscope on a
// loopback socket, and a peer that announces a block far too large.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "formats/kesta_bin.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "kesta-sim/sim_instrument.hpp"
#include "kesta-sim/sim_servers.hpp"
#include "script_fixture.hpp"

namespace kesta::instruments {
namespace {

using util::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class SimScriptRun : public testing::ScriptRunFixture {
  protected:
    void SetUp() override {
        scope_sim_ = std::make_shared<sim::SimScope>(sim::Identity{"KESTA", "KDS9254", "S1", "V1"});
        std::vector<std::int16_t> codes(5000);
        for (std::size_t i = 0; i < codes.size(); ++i)
            codes[i] = static_cast<std::int16_t>(i % 2 ? 100 : -100);
        scope_sim_->set_waveform_codes(codes);
        port_ = sim::serve_socket(sim_.io(), scope_sim_, "127.0.0.1", 0);
        sim_.start();
        testing::ScriptRunFixture::SetUp();
        // The model list of the identity check.
        fs::copy_file(source_dir() / "Resources/ui_texts.json",
                      dir_.path() / "Resources/ui_texts.json");
        sessions_->scope.reset();
        sessions_->_scope_session_ip.reset();
    }
    void TearDown() override {
        run_coroutine(loop_, sessions_->_disconnect_all_devices());
        sim_.stop();
    }
    Json resources_config() override {
        return {{"scope_port", port_}, {"maker_name", "KESTA"}, {"scpi_command_pause_s", 0}};
    }
    Json config() override {
        return {{"scope_ip", "127.0.0.1"}, {"data_rate", "10Gbps"}, {"language", "zh"}};
    }
    Json items() override {
        return Json::array({testing::leaf("7", "PAIR_B_TM_2_MASTER", "Transmit Clock Frequency")});
    }

    // The sequencer's runner of the start-up script: it goes through the
    // executor, inside the hold of the run that connects.
    void install_startup(Json commands) {
        sessions_->set_startup_script_runner(
            [this, commands](bool scope_held) -> asio::awaitable<bool> {
                ScriptRequest request;
                request.commands = commands;
                request.target_held = scope_held;
                const ScriptRunResult result =
                    co_await executor_->_send_scpi_commands(std::move(request));
                co_return result.success;
            });
    }

    SimThread sim_;
    std::shared_ptr<sim::SimScope> scope_sim_;
    std::uint16_t port_ = 0;
};

// The commands a scope received, without the error queue reads between them.
std::vector<std::string> sent(std::vector<std::string> history) {
    std::erase(history, ":SYSTem:ERRor? STRing");
    return history;
}

TEST_F(SimScriptRun, ConnectRunsTheStartUpScriptInsideTheRunAndCaptures) {
    install_startup(
        Json::array({"*CLS", ":SYSTem:HEADer OFF", ":WAVeform:STReaming OFF",
                     ":WAVeform:BYTeorder LSBFirst", ":ACQuire:SRATe:ANALog:AUTO OFF"}));
    const Json script = Json::array({":WAVeform:SOURce CHANnel1", ":WAVeform:DATA?",
                                     "READWAVE:{code_pattern}_dp.bin", ":WAVeform:SOURce CHANnel3",
                                     ":WAVeform:DATA?", "READWAVE:{code_pattern}_dn.bin"});
    ASSERT_TRUE(run(script, "PAIR_B_TM_2_MASTER").success);

    const auto h = sent(sim_.history_of(*scope_sim_, 12));
    ASSERT_GE(h.size(), 7u);
    EXPECT_EQ(h[0], "*IDN?");
    EXPECT_EQ(h[1], "*CLS");
    EXPECT_EQ(h[2], ":SYSTem:HEADer OFF");
    EXPECT_EQ(h[6], ":WAVeform:SOURce CHANnel1");
    EXPECT_EQ(h[8], ":WAVeform:PREamble?");
    const auto dp = formats::read_kesta_bin_file(waveform("PAIR_B_TM_2_MASTER_dp.bin"));
    ASSERT_EQ(dp.samples.size(), 5000u);
    // The scope's default 0.1 V/div over 65536 codes for 8 divisions, at 20 GS/s.
    EXPECT_FLOAT_EQ(dp.samples[0], -100 * 0.8f / 65536);
    EXPECT_DOUBLE_EQ(*dp.sample_rate, 2e10);
    // D+ and D- are the same waveform here, so the differential is zero.
    const auto diff = formats::read_kesta_bin_file(waveform("PAIR_B_TM_2_MASTER_diff.bin"));
    ASSERT_EQ(diff.samples.size(), 5000u);
    EXPECT_EQ(diff.samples[17], 0.0f);

    // The session stays open: the next run neither reconnects nor repeats the start-up.
    const std::size_t before = sim_.history_of(*scope_sim_, 0).size();
    ASSERT_TRUE(run(Json::array({":RUN"}), std::nullopt).success);
    const auto after = sent(sim_.history_of(*scope_sim_, before + 2));
    EXPECT_EQ(after.back(), ":RUN");
    EXPECT_EQ(std::count(after.begin(), after.end(), "*CLS"), 1);
}

// A peer that announces a 300 MB block and sends a little of it: the
// transport refuses the length before it allocates anything, and the run
// fails with nothing written.
TEST_F(SimScriptRun, HugeBlockIsRefusedBeforeItIsRead) {
    asio::io_context peer_io;
    asio::ip::tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto peer_port = acceptor.local_endpoint().port();
    std::thread peer([&] {
        asio::ip::tcp::socket socket(peer_io);
        acceptor.accept(socket);
        asio::streambuf request;
        boost::system::error_code ec;
        asio::read_until(socket, request, '\n', ec);
        const std::string start = "#9300000000" + std::string(4096, 'x');
        asio::write(socket, asio::buffer(start), ec);
        asio::read_until(socket, request, "never", ec);  // until the session closes
    });
    util::write_json_file(dir_.path() / "Resources/config.json",
                          {{"scope_port", peer_port}, {"scpi_command_pause_s", 0}});
    store_->invalidate_resources_config_cache();
    visa::ResourceManager rm;
    sessions_->scope =
        rm.open_resource("TCPIP::127.0.0.1::" + std::to_string(peer_port) + "::SOCKET", 5000ms);
    sessions_->_scope_session_ip = "127.0.0.1";

    EXPECT_FALSE(
        run(Json::array({":WAVeform:DATA?", "READWAVE:{code_pattern}_dp.bin"}), "PAIR_A_TM_5")
            .success);
    EXPECT_FALSE(fs::exists(dir_.path() / "project/waveform"));
    run_coroutine(loop_, sessions_->_disconnect_all_devices());
    peer.join();
}

}  // namespace
}  // namespace kesta::instruments
