#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instruments/identity.hpp"
#include "instruments/instrument_timeouts.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

// Everything an identity probe needs, read on the loop before it starts.
struct ProbeSettings {
    std::string device_type;  // "scope", "vna", "rsa", "awg"
    std::string address;
    std::optional<int> scope_port;  // a socket oscilloscope; ignored for the others
    std::string maker_name = "KESTA";
    std::vector<std::string> supported_models;
    std::uint16_t portmapper_port = 111;
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds timeout = IDENTITY_TIMEOUT;  // for the identity reply
};

enum class ProbeOutcome {
    ip_not_set,
    idn_format_error,
    not_kesta,
    model_not_supported,
    connect_success,
    connect_failed,
};

struct ProbeReport {
    ProbeOutcome outcome = ProbeOutcome::connect_failed;
    IdentityFields identity;
    std::string error;  // the fault's text for connect_failed
    // Why the connection failed, when the instrument layer knows: a refused
    // or unreachable address and a silent instrument read differently.
    enum class Failure { other, refused, no_answer } failure = Failure::other;
};

// Opens a session of its own, asks "*IDN?" and closes it again. Blocks for
// at most two time-outs (the socket retry); run it through util::offload.
ProbeReport probe_device_identity(const ProbeSettings& settings);

// The message key suffix of an outcome ("connect_success", ...).
std::string_view probe_outcome_key(ProbeOutcome outcome);

// The ProbeResult record; `message` is the user text already looked up.
util::Json probe_result_json(const ProbeReport& report, const ProbeSettings& settings,
                             std::string message);

// Reads the settings from the store, probes off the loop and answers the
// ProbeResult in the current language. Never throws.
boost::asio::awaitable<util::Json> connect_device_and_check_model(
    config::ConfigStore& store, std::string device_type = "awg",
    std::optional<std::string> address = std::nullopt);

// The probe's settings from the store (resources configuration and test definition file).
ProbeSettings probe_settings_from(config::ConfigStore& store, const std::string& device_type,
                                  const std::optional<std::string>& address);

}  // namespace kesta::instruments
