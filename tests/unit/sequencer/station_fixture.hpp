/*
 * Provides a bench for sequencer tests without hardware: an installation directory on disk, a push
 * endpoint that keeps what it is sent, and a script executor that notes scripts and returns chosen
 * results. Station writes the configuration, items, texts and pictures and then opens a
 * ConfigStore on them. A script reaches RecordingExecutor as a key lookup and as a send, and both
 * leave a trace a test can check. write_line_capture makes a waveform file that files_of can hand
 * back as a run's capture, so code that measures a signal has samples to read.
 */
#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "formats/kesta_bin.hpp"
#include "instruments/script_executor.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"
#include "util/push.hpp"

namespace kesta::sequencer::testing {

// Small texts of our own: every prompt names its placeholders, so a test
// sees which values went in.
inline util::Json fixture_texts() {
    // Some entries are incomplete and exercise fallbacks: the zh_only button has no English text,
    // PAIR_A_TM_5 has steps but no template, and wave_missing, wave_cal, conn_tm4 and wave_rsa are
    // not in fixture_images(). The text is parsed at run time, so a JSON slip in it shows up as an
    // exception and not as a compile error.
    return util::Json::parse(R"({
  "messages": {"unknown_state": {"zh": "未知状态 {status}", "en": "Unknown state {status}"},
               "Oscilloscope": {"zh": "示波器", "en": "scope"}, "VNA": {"zh": "网分", "en": "VNA"},
               "RSA": {"zh": "频谱仪", "en": "RSA"}, "AWG": {"zh": "信号源", "en": "generator"},
               "LinkPartner": {"zh": "链路伙伴", "en": "link partner"}},
  "run_test": {
    "pair_switch_first_prompt": {"zh": "连接线对 {pair}", "en": "Connect pair {pair}"},
    "pair_switch_from_to_prompt": {"zh": "从 {previous_pair} 换到 {current_pair}",
                                   "en": "Move from pair {previous_pair} to {current_pair}"},
    "test_mode_tm3_slave_prompt": {"zh": "从模式", "en": "Set slave mode"},
    "test_mode_switch_first_prompt": {"zh": "模式 {mode}", "en": "Set test mode {mode}"},
    "test_mode_switch_from_to_prompt": {"zh": "模式 {previous_mode} 到 {current_mode}",
                                        "en": "Change test mode {previous_mode} to {current_mode}"},
    "test_mode_switch_dual_tone_prompt": {"zh": "双音 {dual_tone}", "en": "Set dual tone {dual_tone}"},
    "test_mode_switch_dual_tone_from_to_prompt": {
      "zh": "双音 {previous_dual_tone} 到 {current_dual_tone}",
      "en": "Change dual tone {previous_dual_tone} to {current_dual_tone}"},
    "fixture_area_tc1_prompt": {"zh": "TC1", "en": "Use TC1"},
    "fixture_area_tc1_nonlinear_prompt": {"zh": "TC1 干扰", "en": "Use TC1 with disturber"},
    "fixture_area_tm3_prompt": {"zh": "TC2", "en": "Use TC2"},
    "fixture_area_tc3_prompt": {"zh": "TC3", "en": "Use TC3"},
    "equipment_separator": {"zh": "、", "en": " + "},
    "equipment_connect_prompt": {"zh": "接 {equipment}", "en": "Connect {equipment}."},
    "equipment_release_prompt": {"zh": "不用 {equipment}", "en": "{equipment} are unused."},
    "equipment_release_prompt_one": {"zh": "不用 {equipment}", "en": "{equipment} is unused."},
    "sentence_separator": {"zh": "", "en": " "},
    "channel_map_pair": {"zh": "{pair}:{d_plus}/{d_minus}", "en": "{pair} on {d_plus}/{d_minus}"},
    "channel_map_separator": {"zh": "；", "en": "; "}
  },
  "no_items": {"buttons": [{"id": "select", "text": {"zh": "选择", "en": "Select items"}}],
               "steps": {"zh": "请选择", "en": "Select items first"}},
  "idle": {"buttons": [{"id": "start", "text": {"zh": "开始", "en": "Start"}},
                       {"id": "zh_only", "text": {"zh": "只有中文"}}],
           "steps": {"zh": "准备 {pair}", "en": "Ready for pair {pair}"},
           "rsa_steps": {"zh": "频谱 {pair}", "en": "Analyzer ready for {pair}"}},
  "testing": {"buttons": [{"id": "save", "text": {"zh": "保存", "en": "Save"}},
                          {"id": "trigger", "text": {"zh": "触发", "en": "Trigger"}},
                          {"id": "open_calibration", "text": {"zh": "开路", "en": "Open"}},
                          {"id": "stop", "text": {"zh": "停止", "en": "Stop"}}],
              "progress": {"zh": "{current_items}/{total_items}",
                           "en": "Item {current_items} of {total_items}"}},
  "finished": {"buttons": [{"id": "restart", "text": {"zh": "重来", "en": "Again"}}],
               "steps": {"zh": "完成", "en": "All done"},
               "progress": {"zh": "{current_items}/{total_items}",
                            "en": "Done {current_items}/{total_items}"}},
  "connection_caption": {"zh": "连接", "en": "Connection"},
  "code_pattern_ui": {
    "PAIR_A_TM_2_MASTER": {"template": "tm2_template"},
    "PAIR_B_TM_2_MASTER": {"template": "tm2_template"},
    "PAIR_C_TM_2_MASTER": {"template": "bare_template"},
    "PAIR_D_TM_2_MASTER": {"template": "bare_template"},
    "PAIR_C_TM_4_P2": {"template": "bare_template"},
    "PAIR_A_TM_5": {"steps": {"zh": "自有步骤", "en": "Own steps without a template"}},
    "PAIR_A_TM_5_RL": {"template": "rl_template"},
    "PAIR_A_TM_4_P1": {"template": "tm4_template"},
    "PAIR_D_TM_3_SLAVE": {"template": "tm2_template"}
  },
  "tm2_template": {"steps": {"zh": "TM2 {pair}", "en": "Capture TM2 on pair {pair}"},
                   "connection_image": "conn_tm2", "waveform_image": "wave_missing",
                   "multi_pair_waveform_image": "wave_multi",
                   "waveform_caption": {"zh": "波形 {pair}", "en": "TM2 waveform {pair}"}},
  "bare_template": {"steps": {"zh": "裸", "en": "Bare steps"}},
  "rl_template": {"steps": {"zh": "校准", "en": "Calibrate, then connect {pair}"},
                  "connection_image": "conn_cal", "waveform_image": "wave_cal",
                  "connection_dut_image": "conn_dut", "waveform_dut_image": "wave_dut",
                  "waveform_caption": {"zh": "校准", "en": "Calibration"},
                  "waveform_dut_caption": {"zh": "回损", "en": "DUT return loss {pair}"}},
  "tm4_template": {"steps": {"zh": "示波器 {dt}", "en": "Scope TM4 tones {dt}"},
                   "rsa_steps": {"zh": "频谱仪 {dt}", "en": "Analyzer TM4 tones {dt}"},
                   "connection_image": "conn_tm4", "rsa_connection_image": "conn_rsa",
                   "rsa_waveform_image": "wave_rsa"}
})");
}

// Pictures that exist in the fixture installation; every other name falls back.
inline const std::vector<std::string>& fixture_images() {
    // Built once and shared by reference. A picture named in the texts needs an entry here too if
    // it is to be found on disk.
    static const std::vector<std::string> names = {"conn_tm2", "wave_multi", "conn_cal",
                                                   "conn_dut", "wave_dut",   "conn_rsa"};
    return names;
}

// A throw-away installation directory with a project and the fixture texts.
class Station {
  public:
    // The item tree defaults to an empty array, a project without items. Resources/config.json is
    // not written here, so a test that needs its own port or command pause writes it through
    // path().
    explicit Station(util::Json config, util::Json items = util::Json::array(),
                     util::Json texts = fixture_texts()) {
        const auto& base = dir_.path();
        std::filesystem::create_directories(base / "project/config");
        std::filesystem::create_directories(base / "Resources/images");
        util::write_json_file(base / "project/config/config.json", config);
        util::write_json_file(base / "project/config/items.json", items);
        util::write_json_file(base / "Resources/ui_texts.json", texts);
        for (const auto& name : fixture_images()) {
            // The content is just the text png: the files can be found but not decoded as images.
            util::write_text_file_atomic(base / "Resources/images" / (name + ".png"), "png");
        }
        // Opened last, when the files written above are in place.
        store_.emplace(base);
    }

    config::ConfigStore& store() { return *store_; }
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    // Declared before store_, so it is destroyed after it and the directory outlasts the store.
    TempDir dir_;
    std::optional<config::ConfigStore> store_;
};

struct RecordingPush : util::PushEndpoint {
    struct Event {
        // client is empty for an event sent to all clients.
        std::string client, name;
        util::Json data;
    };
    std::vector<Event> events;

    void emit_all(std::string_view event, const util::Json& data) override {
        events.push_back({"", std::string(event), data});
    }
    void emit_to(std::string_view client_id, std::string_view event,
                 const util::Json& data) override {
        events.push_back({std::string(client_id), std::string(event), data});
    }
    // Returns copies of the data in the order sent, broadcasts and messages to one client alike;
    // the client id is not compared.
    std::vector<util::Json> of(std::string_view name) const {
        std::vector<util::Json> out;
        for (const auto& e : events) {
            if (e.name == name) out.push_back(e.data);
        }
        return out;
    }
};

// Records every script it is asked for and sent; each run can take a
// while on the loop, as instrument I/O does.
// The differential waveform an oscilloscope grab of the disturber's peaks
// saves: sine lines (Hz, dBm into 100 ohm) at 20 GS/s.
inline std::filesystem::path write_line_capture(
    const std::filesystem::path& path, const std::vector<std::pair<double, double>>& lines) {
    // At 20 GS/s the 300000 samples below last 15 µs, so a spectrum over the full length has bins
    // about 66.7 kHz apart. A 45 MHz line makes exactly 675 cycles in that time.
    constexpr double fs = 20e9;
    std::vector<double> volts(300000, 0.0);
    for (const auto& [hz, dbm] : lines) {
        // Peak voltage from power: P in watts is 10^(dBm/10) times 1e-3, and V = sqrt(2 * R * P)
        // with R = 100 ohm. For -22 dBm that is 6.31e-6 W and about 35.5 mV.
        const double amplitude = std::sqrt(2 * 100 * std::pow(10.0, dbm / 10) * 1e-3);
        // Lines are summed sample by sample, each starting at zero phase; an empty list leaves a
        // flat trace.
        for (std::size_t i = 0; i < volts.size(); ++i)
            volts[i] += amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / fs);
    }
    std::filesystem::create_directories(path.parent_path());
    // The last argument is the time between samples, 50 ps here, not the rate.
    formats::save_voltage_data_to_bin(volts, path, 1 / fs);
    return path;
}

// Takes the place of the real script executor and talks to no instrument. A test sets the fields
// below to steer outcome, duration and files, and reads keys and sent afterwards.
struct RecordingExecutor : instruments::ScriptExecutor {
    struct Sent {
        std::string pattern;
        util::Json commands;
        bool is_awg;
        std::optional<std::filesystem::path> capture_dir;
    };
    // Not owned: the vector must outlive the runs that write to it. Sharing it with other fakes
    // gives one order across them.
    std::vector<std::string>* log = nullptr;  // shared order of events, optional
    std::vector<std::string> keys;
    std::vector<Sent> sent;
    std::chrono::milliseconds delay{0};
    // When false, each run fails and refuses is not asked.
    bool succeed = true;
    // Runs that fail whatever `succeed` says, and the reason they give.
    std::function<bool(const Sent&)> refuses;
    std::string failure;
    // The files a run wrote, by what it sent; none by default.
    std::function<std::vector<instruments::capture::CapturedFile>(const Sent&)> files_of;

    util::Json _get_commands_for_step(std::string_view command_key,
                                      const instruments::ScriptStep&) override {
        // Noted at lookup, so keys also holds scripts that were never sent.
        keys.emplace_back(command_key);
        // The key is part of the command text, so a callback can recognise a script by searching
        // its commands.
        return util::Json::array({"CMD " + std::string(command_key)});
    }

    boost::asio::awaitable<instruments::ScriptRunResult> _send_scpi_commands(
        instruments::ScriptRequest request) override {
        if (delay.count() > 0) {
            // The wait suspends this coroutine and leaves the loop free for other work. A zero
            // delay skips it, and the run then finishes without suspending.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Recorded after the delay, so a script still waiting is not in sent yet. Nothing suspends
        // between here and the return, so sent.back() below is this run.
        sent.push_back({request.pattern_name.value_or(""), request.commands, request.is_awg,
                        request.capture_dir});
        if (log) log->push_back("sent " + request.pattern_name.value_or(""));
        instruments::ScriptRunResult result{
            succeed && !(refuses && refuses(sent.back())), {}, {}, {}, {}};
        if (!result.success) result.failure = failure;
        // Asked for a failed run too, so a failure can come with files.
        if (files_of) result.files = files_of(sent.back());
        co_return result;
    }
};

}  // namespace kesta::sequencer::testing
