#pragma once

#include <optional>
#include <string>

#include "util/json_file.hpp"

namespace kesta::sequencer {

// Instrument addresses and the disturber amplitude held by the sequencer.
// The sessions themselves belong to the instrument layer.
struct InstrumentState {
    std::string scope_ip, vna_ip, rsa_ip, awg_ip, awg_type;
    std::optional<std::string> _scope_session_ip;
    double awg_voltage = 0.3;  // V

    // Default command lists, loaded at test start.
    util::Json default_setup_cmds = util::Json::array();
    util::Json default_save_cmds = util::Json::array();

    void reset() { *this = InstrumentState{}; }
};

}  // namespace kesta::sequencer
