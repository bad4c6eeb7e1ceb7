#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/constants.hpp"
#include "config/instrument_kind.hpp"
#include "config/run_settings.hpp"
#include "instruments/instrument_timeouts.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/session.hpp"
#include "util/async_mutex.hpp"
#include "util/json_file.hpp"

namespace kesta::config {
class ConfigStore;
}

namespace kesta::instruments {

// The answer of _connect_device_for_pattern.
struct PatternConnectResult {
    bool success = false;
    std::optional<std::string> failed_device;  // "Oscilloscope", "VNA", "RSA", "AWG"
    // Where the failed instrument was looked for (its VISA address, empty
    // when none is set) and why it could not be opened, for the operator.
    std::string address, reason;
    util::Json to_json() const;
};

// The four test sessions the sequencer holds, with the operations that open,
// identify, choose and close them. Used on the loop only; every instrument
// wait happens off it.
class InstrumentSessions {
  public:
    // Runs the start-up script (START_TEST_SCPI_TEMPLATE) on the oscilloscope;
    // answers false when it failed. Without a runner there is nothing to run.
    // `scope_held`: the caller already holds the oscilloscope (hold()), so the
    // runner must not wait for it.
    using StartupScriptRunner = std::function<boost::asio::awaitable<bool>(bool scope_held)>;

    // The settings in force (the run's, or the configuration's outside a
    // run): the linearity method decides whether a TM_4 pattern uses the
    // spectrum analyzer, the generator type whether the station drives the
    // disturber, the probe choice how the slave pattern is captured.
    using SettingsSource = std::function<config::RunSettings()>;
    // Without a source, the store's configuration decides.
    explicit InstrumentSessions(config::ConfigStore& store, SettingsSource settings = {});

    config::RunSettings settings() const;

    void set_startup_script_runner(StartupScriptRunner runner) { startup_ = std::move(runner); }

    // `scope_held` as for the start-up runner.
    boost::asio::awaitable<bool> _connect_scope(bool skip_rst_command = false,
                                                bool scope_held = false);
    boost::asio::awaitable<bool> _connect_vna();
    boost::asio::awaitable<bool> _connect_rsa();
    boost::asio::awaitable<bool> _connect_awg();
    boost::asio::awaitable<bool> _configure_scope_channels(bool scope_held = false);
    // `held`: the caller holds every instrument of _devices_for_pattern. A
    // session whose instrument closed the connection (it restarted) is
    // opened again, once, with its identity check (and for the oscilloscope
    // its start-up script); when that fails the instrument is named.
    boost::asio::awaitable<PatternConnectResult> _connect_device_for_pattern(
        std::optional<std::string> pattern, bool held = false);
    // The instruments _connect_device_for_pattern opens for `pattern`, as
    // _get_device_type names them, in the order they must be held.
    std::vector<std::string> _devices_for_pattern(const std::optional<std::string>& pattern) const;

    std::shared_ptr<visa::Session> _get_device_for_pattern(
        const std::optional<std::string>& pattern, bool is_awg = false) const;
    std::string _get_device_type(const std::optional<std::string>& pattern,
                                 bool is_awg = false) const;
    // The instrument an open test session belongs to, as _get_device_type names it.
    std::string device_type_of(const visa::Session* session) const;

    bool _is_return_loss_pattern(const std::string& pattern) const;
    bool _is_rsa_pattern(const std::string& pattern) const;
    bool _is_differential_probe_pattern(const std::string& pattern) const;
    // The station drives the disturber of this pattern itself.
    bool _is_auto_awg(const std::string& pattern) const;

    // A number query with retries: each attempt waits 0.2 s first; a reply
    // that is not a number, or a fault, waits 0.5 s more unless it was the last
    // (query_waits). An instrument that does not answer, or whose connection
    // closed, is not asked again: that is an InstrumentUnreachable.
    boost::asio::awaitable<std::optional<double>> _safe_query_float(
        std::shared_ptr<visa::Session> session, std::string query, std::string description,
        int retry_count = NUMBER_QUERY_ATTEMPTS);

    boost::asio::awaitable<void> _disconnect_scope();
    boost::asio::awaitable<void> _disconnect_all_devices();
    // Closes the session of one instrument (as _get_device_type names it);
    // its next use opens a new one.
    boost::asio::awaitable<void> disconnect(std::string device_type);

    // Holds one instrument ("Oscilloscope", "VNA", "RSA" or "AWG", as
    // _get_device_type names them) for a script run or a request, so that
    // commands of two users never interleave; others wait on the loop. A
    // user of several takes them through hold_all, in HOLD_ORDER, so two users
    // never deadlock.
    boost::asio::awaitable<util::AsyncMutex::Guard> hold(const std::string& device_type);
    struct Held {
        std::string device_type;
        util::AsyncMutex::Guard guard;
    };
    // Holds each of `device_types` (a duplicate once) in HOLD_ORDER.
    boost::asio::awaitable<std::vector<Held>> hold_all(
        const std::vector<std::string>& device_types);

    // How many sessions were opened for an instrument ("Oscilloscope", ...)
    // since the station started: one that changed since a step's set-up
    // means the instrument has not had that set-up.
    std::uint64_t opened(const std::string& device_type) const {
        const auto it = opened_.find(device_type);
        return it == opened_.end() ? 0 : it->second;
    }

    // Ends the instrument operations in flight, so a stop need not wait for a
    // capture; the sessions are unusable afterwards and must be released.
    void cancel_in_flight();
    // How often cancel_in_flight was called: a script run that sees it change
    // stops at its next command or wait.
    std::uint64_t cancellations() const { return cancellations_; }

    // For the sequencer's reset, which cannot wait: the sessions are closed
    // on the worker pool and every member is set back at once.
    void release_all();

    std::shared_ptr<visa::ResourceManager> rm;
    std::shared_ptr<visa::Session> scope, vna, rsa, awg;
    std::string scope_ip, vna_ip, rsa_ip, awg_ip;
    std::optional<std::string> _scope_session_ip;
    double awg_voltage = config::DEFAULT_AWG_VOLTAGE;  // V
    // The identity reply of each open session, as the instrument sent it.
    std::map<config::InstrumentKind, std::string> identities;
    std::string identity_of(config::InstrumentKind kind) const {
        const auto it = identities.find(kind);
        return it == identities.end() ? std::string() : it->second;
    }

    // The waits of _safe_query_float; a simulated bench may shorten them.
    struct QueryWaits {
        std::chrono::milliseconds before_attempt = NUMBER_QUERY_PAUSE;
        std::chrono::milliseconds after_failure = NUMBER_QUERY_RETRY_PAUSE;
    };
    QueryWaits query_waits;

  private:
    boost::asio::awaitable<bool> connect_instrument(std::string kind);
    std::uint16_t portmapper_port();
    std::string maker_name();
    std::vector<std::string> supported_models(const std::string& kind);
    std::string config_text(const std::string& key);

    config::ConfigStore& store_;
    SettingsSource settings_;
    StartupScriptRunner startup_;
    util::AsyncMutex scope_hold_, vna_hold_, rsa_hold_, awg_hold_;
    std::uint64_t cancellations_ = 0;
    std::map<std::string, std::uint64_t> opened_;
    // The last failed open of each instrument: address and reason.
    std::map<std::string, std::pair<std::string, std::string>> open_failures_;
};

inline const std::vector<std::string> HOLD_ORDER = {"Oscilloscope", "VNA", "RSA", "AWG"};

}  // namespace kesta::instruments
