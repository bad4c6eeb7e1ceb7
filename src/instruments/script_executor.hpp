#pragma once

// g++ 12 needs <utility> before the asio headers (std::exchange).
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::instruments {

struct ScriptRequest {
    util::Json commands = util::Json::array();
    std::optional<std::string> pattern_name;
    bool return_voltage_values = false;
    bool is_awg = false;  // send to the disturber instead of the pattern's instrument
    std::optional<util::Json> placeholder_values;
};

struct ScriptRunResult {
    bool success = false;
    // Only with return_voltage_values.
    std::optional<std::vector<double>> dp_voltages;
    std::optional<std::vector<double>> dn_voltages;
};

// Runs the per-pattern SCPI scripts of the test definition file against the
// instruments. The sequencer only asks for scripts and runs them.
class ScriptExecutor {
  public:
    virtual ~ScriptExecutor() = default;

    // The script stored under `command_key` for the current step (possibly
    // empty). A lookup only: no I/O.
    virtual util::Json _get_commands_for_step(std::string_view command_key) = 0;

    // Connects the pattern's instrument when needed and runs the script.
    // Never throws for instrument trouble: that is a false result, logged.
    virtual boost::asio::awaitable<ScriptRunResult> _send_scpi_commands(ScriptRequest request) = 0;
};

}  // namespace kesta::instruments
