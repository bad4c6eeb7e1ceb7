/*
 * Keeps one session slot each for the oscilloscope, VNA, RSA and AWG, and connects the ones a test
 * pattern needs. A connect reuses a live session; otherwise it opens one on a worker thread,
 * checks the identity and model, and records either the session or the reason in open_failures_.
 * The slots share the resource manager rm, which goes away with the scope's session. Blocking
 * session calls are offloaded, while the slots change in the coroutines. Callers serialize work on
 * a device through hold or hold_all; the connect methods do not take these locks themselves.
 */
#include "instruments/instrument_sessions.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <exception>
#include <tuple>

#include "config/code_patterns.hpp"
#include "config/config_store.hpp"
#include "config/device_store.hpp"
#include "config/text_lookup.hpp"
#include "instruments/identity.hpp"
#include "instruments/instrument_fault.hpp"
#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/visa_error.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/sleep.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace asio = boost::asio;

namespace {

// The raw identity reply travels with the session because it is parsed later, back in the
// coroutine that awaited the job.
struct Opened {
    std::shared_ptr<visa::Session> session;
    std::string reply;
};

// Opens a session and asks for its identity, off the loop; the session then
// waits REPLY_TIMEOUT for each reply.
Opened open_and_identify(std::shared_ptr<visa::ResourceManager> rm, std::string resource,
                         bool socket) {
    Opened opened;
    opened.session = rm->open_resource(resource, CONNECT_TIMEOUT);
    // Nobody else knows the session yet, so a failed identity query has to close it here before
    // the exception goes on.
    try {
        opened.session->set_timeout(IDENTITY_TIMEOUT);
        opened.reply = query_identity(*opened.session, socket);
        opened.session->set_timeout(REPLY_TIMEOUT);
    } catch (...) {
        opened.session->close();
        throw;
    }
    return opened;
}

// Takes the pointer by value so that the session lives until the job is done, even when the
// caller's slot is already empty. A null session is accepted, and a std::exception from closing is
// logged and not passed on, so cleanup paths can await this freely.
asio::awaitable<void> close_session(std::shared_ptr<visa::Session> session) {
    if (!session) co_return;
    auto job = [session] {
        try {
            session->close();
        } catch (const std::exception& e) {
            util::warning("关闭仪器会话失败:", e.what());
        }
        return true;
    };
    co_await util::offload(std::move(job));
}

// Keeps the first 200 bytes: a text of 250 becomes 200 bytes plus "...", one of exactly 200 stays
// whole.
std::string cut_error(const std::string& text) {
    return text.size() > 200 ? text.substr(0, 200) + "..." : text;
}

}  // namespace

// Only the outcome and the device name go into the JSON; address and reason stay in the struct for
// the caller.
util::Json PatternConnectResult::to_json() const {
    util::Json j = {{"success", success}};
    if (failed_device) j["failed_device"] = *failed_device;
    return j;
}

InstrumentSessions::InstrumentSessions(config::ConfigStore& store, SettingsSource settings)
    : store_(store), settings_(std::move(settings)) {}

// An injected settings source takes precedence; without one the settings are derived from the
// stored configuration at each call, so a change there takes effect on the next question.
config::RunSettings InstrumentSessions::settings() const {
    return settings_ ? settings_() : config::run_settings_of(store_.load_config());
}

// A missing key, a value that is not a string and a configuration that is not an object all give
// "", which the connect methods treat as no address.
std::string InstrumentSessions::config_text(const std::string& key) {
    const util::Json& config = store_.load_config();
    if (!config.is_object()) return "";
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return "";
    return std::string(util::trim(it->get_ref<const std::string&>()));
}

std::uint16_t InstrumentSessions::portmapper_port() {
    const util::Json pm = store_.get_resources_config_value("vxi11_portmapper_port", 111);
    // Checked as long long before narrowing to 16 bits: 70000 would wrap to 4464 in the cast, but
    // is replaced by 111 here.
    if (pm.is_number_integer() && pm.get<long long>() > 0 && pm.get<long long>() <= 65535) {
        return static_cast<std::uint16_t>(pm.get<long long>());
    }
    return 111;
}

std::string InstrumentSessions::maker_name() {
    const util::Json maker = store_.get_resources_config_value("maker_name", "KESTA");
    // An empty name is replaced as well, because every manufacturer field contains the empty text
    // and the maker check would then accept anything.
    if (maker.is_string() && !maker.get_ref<const std::string&>().empty()) {
        return maker.get<std::string>();
    }
    return "KESTA";
}

std::vector<std::string> InstrumentSessions::supported_models(const std::string& kind) {
    return supported_models_of(config::load_ui_texts(store_), kind);
}

// An open session is reused only when the configured address is still the one it was opened for
// and the instrument has not closed the connection. Otherwise it is dropped and the connect runs
// from the start. Returns true once the session stands, whatever the start-up script gives.
asio::awaitable<bool> InstrumentSessions::_connect_scope(bool skip_rst_command, bool scope_held) {
    const std::string ip = config_text("scope_ip");
    if (scope) {
        if (_scope_session_ip != ip) {
            util::info("示波器地址已变更:", _scope_session_ip.value_or(""), "->", ip, "，重新连接");
        } else if (scope->connection_closed()) {
            // It restarted: connected again once, identity and start-up script included.
            util::warning("示波器关闭了连接(可能已重启)，重新连接:", scope->resource_name());
        } else {
            co_return true;
        }
        co_await _disconnect_scope();
    }
    try {
        // Each new scope connection gets a fresh manager, so a changed portmapper port setting
        // takes effect here. A fault while closing the old one must not stop the connect, hence
        // the empty handler.
        if (rm) {
            try {
                rm->close();
            } catch (const std::exception&) {
            }
            rm.reset();
        }
        // Throws for a setting that is not an integer; the outer handler turns that into a failed
        // connect with the message as its reason.
        const std::optional<int> port =
            parse_scope_port(store_.get_resources_config_value("scope_port"));
        if (ip.empty()) {
            util::error("示波器IP地址未设置");
            open_failures_["Oscilloscope"] = {"", "no address set"};
            co_return false;
        }
        rm = std::make_shared<visa::ResourceManager>(
            visa::ResourceManagerOptions{portmapper_port()});
        // A configured port selects a raw socket resource, for which query_identity may also retry
        // with the other termination; without a port the INSTR resource is used.
        const bool socket = port.has_value();
        const std::string resource =
            socket ? visa::socket_resource_string(ip, *port) : visa::instr_resource_string(ip);
        util::info("连接示波器:", resource);
        // Stored before the attempt with an empty reason, so that the handler below only has to
        // fill in the second part, and erased again on success.
        open_failures_["Oscilloscope"] = {resource, ""};
        // The job captures its own copy of the manager pointer, which keeps the manager object
        // alive on the worker even if the member is reset meanwhile.
        auto job = [rm = rm, resource, socket] { return open_and_identify(rm, resource, socket); };
        Opened opened = co_await util::offload(std::move(job));
        // The slot is filled before the model check, so a refusal below can go through
        // _disconnect_scope, which closes the session and the manager together.
        scope = opened.session;
        ++opened_["Oscilloscope"];
        scope_ip = ip;
        identities[config::InstrumentKind::Oscilloscope] = std::string(util::trim(opened.reply));
        // This inner handler limits the damage of a fault while splitting, checking or saving the
        // identity: it is logged and the connection stays up.
        try {
            const IdentityFields id = split_identity(opened.reply);
            util::info("示波器*IDN?应答:", util::trim(opened.reply));
            // The model check needs the full four fields of maker, model, serial and version; a
            // shorter reply skips both the check and the saving.
            if (id.field_count >= 4) {
                if (!_check_device_model(id.manufacturer, id.model, maker_name(),
                                         supported_models("scope"))) {
                    util::error("示波器型号不受支持:", id.manufacturer, id.model);
                    open_failures_["Oscilloscope"].second =
                        "unsupported model " + id.manufacturer + " " + id.model;
                    co_await _disconnect_scope();
                    co_return false;
                }
                config::save_scope_info(store_, id.manufacturer, id.model, id.serial, id.version);
            } else {
                util::warning("示波器*IDN?应答字段不足，跳过型号检查:", util::trim(opened.reply));
            }
        } catch (const std::exception& e) {
            util::error("解析示波器身份信息失败:", e.what());
        }
        // The address is recorded before the start-up script runs, so the connection state is
        // complete by then. With skip_rst_command the script is left out.
        _scope_session_ip = ip;
        open_failures_.erase("Oscilloscope");
        if (!skip_rst_command) co_await _configure_scope_channels(scope_held);
        co_return true;
    } catch (const std::exception& e) {
        util::error("连接示波器失败:", e.what());
        open_failures_["Oscilloscope"].second = cut_error(e.what());
    }
    // Reached only after an exception, since the other paths return. The cleanup stands outside
    // the handler because C++ forbids co_await inside a catch block.
    std::shared_ptr<visa::Session> failed = std::move(scope);
    scope.reset();
    _scope_session_ip.reset();
    co_await close_session(std::move(failed));
    co_return false;
}

// Without a start-up hook there is nothing to do, which counts as success. A script that returns
// false or throws gives false and a log entry, never an exception derived from std::exception.
asio::awaitable<bool> InstrumentSessions::_configure_scope_channels(bool scope_held) {
    if (!startup_) co_return true;
    try {
        if (!co_await startup_(scope_held)) {
            util::warning("示波器初始化脚本执行失败");
            co_return false;
        }
        co_return true;
    } catch (const std::exception& e) {
        util::warning("示波器初始化脚本执行失败:", e.what());
    }
    co_return false;
}

// One connect for three kinds: "vna" and "rsa" are matched by name and any other text means the
// AWG. The kind also builds the setting keys, so "rsa" reads "rsa_ip" and then "default_rsa_ip".
// Unlike the scope, an open session is kept even when the configured address has changed.
asio::awaitable<bool> InstrumentSessions::connect_instrument(std::string kind) {
    std::shared_ptr<visa::Session>& slot = kind == "vna" ? vna : kind == "rsa" ? rsa : awg;
    std::string& address = kind == "vna" ? vna_ip : kind == "rsa" ? rsa_ip : awg_ip;
    if (slot) {
        if (!slot->connection_closed()) co_return true;
        // It restarted: connected again once, with its identity check.
        util::warning(kind, "关闭了连接(可能已重启)，重新连接:", slot->resource_name());
        // The slot is emptied before the wait, so other coroutines do not pick up a session that
        // is being closed.
        std::shared_ptr<visa::Session> closed = std::move(slot);
        slot.reset();
        co_await close_session(std::move(closed));
    }
    std::string ip = config_text(kind + "_ip");
    // A test without an analyzer or generator address uses the bench defaults.
    if (ip.empty() && kind != "vna") {
        const util::Json fallback = store_.get_resources_config_value(
            "default_" + kind + "_ip",
            std::string(kind == "rsa" ? config::DEFAULT_RSA_IP : config::DEFAULT_AWG_IP));
        if (fallback.is_string()) ip = util::trim(fallback.get_ref<const std::string&>());
    }
    const std::string device = kind == "vna" ? "VNA" : kind == "rsa" ? "RSA" : "AWG";
    if (ip.empty()) {
        util::error(kind, "IP地址未设置");
        open_failures_[device] = {"", "no address set"};
        co_return false;
    }
    try {
        // An existing manager is shared, not replaced, because the scope or another instrument may
        // have sessions opened through it.
        if (!rm) {
            rm = std::make_shared<visa::ResourceManager>(
                visa::ResourceManagerOptions{portmapper_port()});
        }
        const std::string resource = visa::instr_resource_string(ip);
        util::info("连接仪器", kind, resource);
        open_failures_[device] = {resource, ""};
        auto job = [rm = rm, resource] { return open_and_identify(rm, resource, false); };
        Opened opened = co_await util::offload(std::move(job));
        const IdentityFields id = split_identity(opened.reply);
        util::info(kind, "*IDN?应答:", util::trim(opened.reply));
        if (id.field_count >= 4) {
            if (!_check_device_model(id.manufacturer, id.model, maker_name(),
                                     supported_models(kind))) {
                util::error(kind, "型号不受支持:", id.manufacturer, id.model);
                open_failures_[device].second =
                    "unsupported model " + id.manufacturer + " " + id.model;
                // The slot has not been filled at this point, so the refused session is closed
                // directly.
                co_await close_session(std::move(opened.session));
                slot.reset();
                co_return false;
            }
            if (kind == "vna") {
                config::save_vna_info(store_, id.manufacturer, id.model, id.serial, id.version);
            } else if (kind == "rsa") {
                config::save_rsa_info(store_, id.manufacturer, id.model, id.serial, id.version);
            } else {
                config::save_awg_info(store_, id.manufacturer, id.model, id.serial, id.version);
            }
        } else {
            util::warning(kind, "*IDN?应答字段不足，跳过型号检查:", util::trim(opened.reply));
        }
        // Slot, counter, address and identity are set together with no co_await between them, so
        // other coroutines on the loop see either none or all of them.
        slot = std::move(opened.session);
        ++opened_[device];
        open_failures_.erase(device);
        address = ip;
        identities[kind == "vna"   ? config::InstrumentKind::NetworkAnalyzer
                   : kind == "rsa" ? config::InstrumentKind::SpectrumAnalyzer
                                   : config::InstrumentKind::Generator] =
            std::string(util::trim(opened.reply));
        co_return true;
    } catch (const std::exception& e) {
        util::error("连接仪器失败", kind, e.what());
        open_failures_[device].second = cut_error(e.what());
    }
    slot.reset();
    co_return false;
}

asio::awaitable<bool> InstrumentSessions::_connect_vna() {
    return connect_instrument("vna");
}
asio::awaitable<bool> InstrumentSessions::_connect_rsa() {
    return connect_instrument("rsa");
}
asio::awaitable<bool> InstrumentSessions::_connect_awg() {
    return connect_instrument("awg");
}

bool InstrumentSessions::_is_return_loss_pattern(const std::string& pattern) const {
    return config::is_return_loss_pattern(pattern);
}

// The answer depends on the linearity method in the settings, so the same pattern can belong to
// the RSA in one run and to the scope in another.
bool InstrumentSessions::_is_rsa_pattern(const std::string& pattern) const {
    return config::is_spectrum_analyzer_pattern(pattern, settings().linearity_test_method);
}

bool InstrumentSessions::_is_differential_probe_pattern(const std::string& pattern) const {
    return config::is_differential_probe_slave(pattern, settings().slave_probe_differential);
}

bool InstrumentSessions::_is_auto_awg(const std::string& pattern) const {
    return config::is_qx_disturber_pattern(pattern, settings().awg_type);
}

// Connects what the pattern needs and stops at the first failure. The AWG comes first as an extra
// device; then exactly one measuring instrument is chosen, with return loss tested before RSA and
// the scope as the rest. The order of these tests must match _get_device_type, or the session
// looked up later would not be the one connected here.
asio::awaitable<PatternConnectResult> InstrumentSessions::_connect_device_for_pattern(
    std::optional<std::string> pattern, bool held) {
    auto answer = [this](bool ok, const char* device) {
        PatternConnectResult r;
        r.success = ok;
        if (ok) return r;
        r.failed_device = device;
        // The stored pair is the resource tried and the reason; both are copied so that the result
        // stays valid when a later attempt overwrites the entry.
        if (const auto it = open_failures_.find(device); it != open_failures_.end())
            std::tie(r.address, r.reason) = it->second;
        return r;
    };
    if (!pattern) co_return answer(co_await _connect_scope(false, held), "Oscilloscope");
    if (_is_auto_awg(*pattern) && !co_await _connect_awg()) {
        co_return answer(false, "AWG");
    }
    if (_is_return_loss_pattern(*pattern)) co_return answer(co_await _connect_vna(), "VNA");
    if (_is_rsa_pattern(*pattern)) co_return answer(co_await _connect_rsa(), "RSA");
    co_return answer(co_await _connect_scope(false, held), "Oscilloscope");
}

std::vector<std::string> InstrumentSessions::_devices_for_pattern(
    const std::optional<std::string>& pattern) const {
    if (!pattern) return {"Oscilloscope"};
    // The measuring instrument comes first, then the AWG if needed: a disturber pattern measured
    // on the scope gives {"Oscilloscope", "AWG"}.
    std::vector<std::string> devices = {_get_device_type(pattern, false)};
    if (_is_auto_awg(*pattern)) devices.push_back("AWG");
    return devices;
}

// Returns the slot as it stands, so the pointer is null when that device is not connected.
std::shared_ptr<visa::Session> InstrumentSessions::_get_device_for_pattern(
    const std::optional<std::string>& pattern, bool is_awg) const {
    const std::string type = _get_device_type(pattern, is_awg);
    if (type == "AWG") return awg;
    if (type == "VNA") return vna;
    if (type == "RSA") return rsa;
    return scope;
}

std::string InstrumentSessions::_get_device_type(const std::optional<std::string>& pattern,
                                                 bool is_awg) const {
    if (is_awg) return "AWG";
    if (!pattern) return "Oscilloscope";
    if (_is_return_loss_pattern(*pattern)) return "VNA";
    if (_is_rsa_pattern(*pattern)) return "RSA";
    return "Oscilloscope";
}

// Makes up to retry_count attempts and gives absent when they are used up, or at once for a count
// of 0. Empty replies, texts that are not numbers and ordinary faults are tried again, whereas a
// time-out or closed connection throws InstrumentUnreachable on the first occurrence, so a dead
// instrument does not cost one full time-out per attempt.
asio::awaitable<std::optional<double>> InstrumentSessions::_safe_query_float(
    std::shared_ptr<visa::Session> session, std::string query, std::string description,
    int retry_count) {
    for (int attempt = 1; attempt <= retry_count; ++attempt) {
        co_await util::sleep_for(query_waits.before_attempt);
        std::string reply;
        std::string fault;
        // The handlers only note what happened, because the retry wait further down needs a
        // co_await, which is not allowed inside them.
        bool unreachable = false, closed = false;
        try {
            // A null session counts as an ordinary fault and is retried. It cannot set
            // unreachable, so the session may be dereferenced in the branch that throws.
            if (!session) throw std::runtime_error("no session");
            auto job = [session, query] { return session->query(query); };
            const std::string raw = co_await util::offload(std::move(job));
            reply = util::trim(raw);
        } catch (const visa::VisaError& e) {
            fault = cut_error(e.what());
            closed = e.code() == visa::VisaErrorCode::closed;
            unreachable = closed || e.code() == visa::VisaErrorCode::timeout;
        } catch (const std::exception& e) {
            fault = cut_error(e.what());
        }
        if (unreachable) {
            util::error(description, "查询没有应答:", fault);
            throw InstrumentUnreachable(device_type_of(session.get()), session->resource_name(),
                                        query, closed);
        }
        if (fault.empty()) {
            if (reply.empty()) {
                util::warning(description, "查询返回空值, 第", attempt, "次");
                // An empty reply skips the after_failure pause; only the before_attempt wait
                // separates it from the next query.
                continue;
            }
            if (const auto value = util::parse_decimal(reply)) co_return *value;
            util::warning(description, "返回值不是数字:", reply, "第", attempt, "次");
        } else {
            util::warning(description, "查询失败:", fault, "第", attempt, "次");
        }
        if (attempt < retry_count) co_await util::sleep_for(query_waits.after_failure);
    }
    util::error(description, "查询失败, 已重试", retry_count, "次");
    co_return std::nullopt;
}

// Compares addresses with the current slots, so any session that is not in the VNA, RSA or AWG
// slot is named "Oscilloscope".
std::string InstrumentSessions::device_type_of(const visa::Session* session) const {
    if (session == vna.get()) return "VNA";
    if (session == rsa.get()) return "RSA";
    if (session == awg.get()) return "AWG";
    return "Oscilloscope";
}

// The session is closed before the manager it came from. The other slots are left as they are, and
// the next connect creates a new manager. _scope_session_ip goes last, so it is absent whenever
// this has finished.
asio::awaitable<void> InstrumentSessions::_disconnect_scope() {
    std::shared_ptr<visa::Session> closing = std::move(scope);
    scope.reset();
    co_await close_session(std::move(closing));
    if (rm) {
        rm->close();
        rm.reset();
    }
    _scope_session_ip.reset();
}

asio::awaitable<void> InstrumentSessions::_disconnect_all_devices() {
    co_await _disconnect_scope();
    for (auto* slot : {&vna, &awg, &rsa}) {
        std::shared_ptr<visa::Session> closing = std::move(*slot);
        slot->reset();
        co_await close_session(std::move(closing));
    }
    // The scope's disconnect already removed the manager, but a connect that ran during one of the
    // waits above may have created another.
    if (rm) {
        rm->close();
        rm.reset();
    }
}

// Any name other than "Oscilloscope", "VNA" and "RSA" means the AWG. Only the scope's branch takes
// the manager down too.
asio::awaitable<void> InstrumentSessions::disconnect(std::string device_type) {
    if (device_type == "Oscilloscope") co_return co_await _disconnect_scope();
    std::shared_ptr<visa::Session>& slot = device_type == "VNA"   ? vna
                                           : device_type == "RSA" ? rsa
                                                                  : awg;
    std::shared_ptr<visa::Session> closing = std::move(slot);
    slot.reset();
    co_await close_session(std::move(closing));
}

// Waits until the device is free; the lock lasts as long as the returned guard. Unknown names
// share the scope's lock.
asio::awaitable<util::AsyncMutex::Guard> InstrumentSessions::hold(const std::string& device_type) {
    util::AsyncMutex& mutex = device_type == "VNA"   ? vna_hold_
                              : device_type == "RSA" ? rsa_hold_
                              : device_type == "AWG" ? awg_hold_
                                                     : scope_hold_;
    co_return co_await mutex.lock();
}

// Locks are taken in the fixed HOLD_ORDER, not in the order of the list, so two tasks asking for
// {"AWG", "Oscilloscope"} and {"Oscilloscope", "AWG"} cannot each hold what the other waits for. A
// name listed twice is locked once, and a name outside HOLD_ORDER is passed over. The list is read
// again after each wait, so it must outlive the call.
asio::awaitable<std::vector<InstrumentSessions::Held>> InstrumentSessions::hold_all(
    const std::vector<std::string>& device_types) {
    std::vector<Held> held;
    for (const std::string& device_type : HOLD_ORDER) {
        if (std::find(device_types.begin(), device_types.end(), device_type) ==
            device_types.end()) {
            continue;
        }
        util::AsyncMutex::Guard guard = co_await hold(device_type);
        held.push_back({device_type, std::move(guard)});
    }
    co_return held;
}

// Cancels the calls but leaves the sessions in their slots. The counter rises even when no device
// is connected.
void InstrumentSessions::cancel_in_flight() {
    ++cancellations_;
    for (const auto* slot : {&scope, &vna, &awg, &rsa}) {
        if (*slot) (*slot)->cancel();
    }
}

// The counterpart of _disconnect_all_devices for callers that cannot await: closing is handed to
// the worker pool and this returns without waiting for it. It also forgets identities and
// addresses and restores the default AWG voltage, but keeps opened_ and open_failures_.
void InstrumentSessions::release_all() {
    for (auto* slot : {&scope, &vna, &awg, &rsa}) {
        if (std::shared_ptr<visa::Session> closing = std::move(*slot)) {
            // The job owns a copy of the pointer, so the session survives the emptied slot. Nobody
            // awaits the job, so its faults have to be logged inside it.
            asio::post(util::worker_pool(), [closing] {
                try {
                    closing->close();
                } catch (const std::exception& e) {
                    util::warning("关闭仪器会话失败:", e.what());
                }
            });
        }
        slot->reset();
    }
    if (rm) rm->close();
    rm.reset();
    identities.clear();
    scope_ip.clear();
    vna_ip.clear();
    rsa_ip.clear();
    awg_ip.clear();
    _scope_session_ip.reset();
    awg_voltage = config::DEFAULT_AWG_VOLTAGE;
}

}  // namespace kesta::instruments
