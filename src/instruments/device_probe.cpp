/*
 * Finds out whether an instrument answers at an address and whether it is a supported model of the
 * expected maker. connect_device_and_check_model gathers the settings from the store, has
 * probe_device_identity do the blocking exchange off the loop, then looks up a message for the
 * outcome and builds the JSON answer. The probe sees only its settings, not the store. Faults on
 * the way end as a connect_failed report, whose text and failure kind shape the message.
 */
#include "instruments/device_probe.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "config/config_store.hpp"
#include "config/text_lookup.hpp"
#include "instruments/visa/resource_manager.hpp"
#include "instruments/visa/resource_string.hpp"
#include "instruments/visa/visa_error.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

// The separator goes in once the output holds text, so {"A", "B"} with ", " gives "A, B" and an
// empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// What the instrument layer knows of why a connection failed.
ProbeReport::Failure failure_of(const std::exception& e) {
    // The pointer is null for an exception of another type; that is treated as an I/O error and so
    // ends up as other.
    const auto* visa_error = dynamic_cast<const visa::VisaError*>(&e);
    const auto code = visa_error ? visa_error->code() : visa::VisaErrorCode::io_error;
    if (code == visa::VisaErrorCode::connection_failed) return ProbeReport::Failure::refused;
    if (code == visa::VisaErrorCode::timeout) return ProbeReport::Failure::no_answer;
    return ProbeReport::Failure::other;
}

}  // namespace

// Works through the checks in order and stops at the first that fails, so the outcome names the
// earliest problem: address, connection, reply format, maker, then model.
ProbeReport probe_device_identity(const ProbeSettings& settings) {
    ProbeReport report;
    const std::string address(util::trim(settings.address));
    // A blank address, or one of spaces only, returns before a resource manager is made, so no
    // connection is tried.
    if (address.empty()) {
        report.outcome = ProbeOutcome::ip_not_set;
        return report;
    }
    auto rm = std::make_unique<visa::ResourceManager>(
        visa::ResourceManagerOptions{settings.portmapper_port});
    // Declared outside the try so that the clean-up below can close it whether the exchange
    // succeeded or threw; it stays null when opening failed.
    std::shared_ptr<visa::Session> session;
    try {
        // Only an oscilloscope with a configured port is reached over a raw socket. Other device
        // types use the INSTR resource even if scope_port is set. The same flag tells
        // query_identity which kind of session it has.
        const bool socket = settings.device_type == "scope" && settings.scope_port.has_value();
        const std::string resource =
            socket ? visa::socket_resource_string(address, *settings.scope_port)
                   : visa::instr_resource_string(address);
        util::info("探测仪器", settings.device_type, resource);
        session = rm->open_resource(resource, settings.connect_timeout);
        // Opening was bounded by connect_timeout; from here the session waits by the identity
        // reply's own limit.
        session->set_timeout(settings.timeout);
        const std::string reply(util::trim(query_identity(*session, socket)));
        util::info(settings.device_type, "*IDN? 应答:", reply);
        report.identity = split_identity(reply);
        // The maker and model checks below need the first two fields, so a reply with fewer is a
        // format error rather than a foreign instrument.
        if (report.identity.field_count < 2) {
            report.outcome = ProbeOutcome::idn_format_error;
        } else if (!is_maker(report.identity.manufacturer, settings.maker_name)) {
            report.outcome = ProbeOutcome::not_kesta;
        } else if (!_check_device_model(report.identity.manufacturer, report.identity.model,
                                        settings.maker_name, settings.supported_models)) {
            report.outcome = ProbeOutcome::model_not_supported;
        } else {
            report.outcome = ProbeOutcome::connect_success;
        }
    } catch (const std::exception& e) {
        util::error("探测仪器失败", settings.device_type, address, e.what());
        // Starts from a blank report so that a fault after the reply was read leaves no identity
        // fields beside connect_failed.
        report = ProbeReport{};
        report.outcome = ProbeOutcome::connect_failed;
        report.error = e.what();
        report.failure = failure_of(e);
    }
    // Closing has its own try: a fault here is logged and leaves the outcome already found as it
    // is. The session is closed before the manager that opened it.
    try {
        if (session) session->close();
        rm->close();
    } catch (const std::exception& e) {
        util::warning("关闭探测会话失败:", e.what());
    }
    return report;
}

std::string_view probe_outcome_key(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::ip_not_set:
            return "ip_not_set";
        case ProbeOutcome::idn_format_error:
            return "idn_format_error";
        case ProbeOutcome::not_kesta:
            return "not_kesta";
        case ProbeOutcome::model_not_supported:
            return "model_not_supported";
        case ProbeOutcome::connect_success:
            return "connect_success";
        // connect_failed shares the final return with values outside the enumerators, so the key
        // is never empty.
        case ProbeOutcome::connect_failed:
            break;
    }
    return "connect_failed";
}

util::Json probe_result_json(const ProbeReport& report, const ProbeSettings& settings,
                             std::string message) {
    // The maker is judged only for outcomes reached after the reply format was accepted; for the
    // others the answer is false without a comparison. With model_not_supported, is_kesta is
    // therefore true while is_supported is false.
    const bool is_kesta = report.outcome == ProbeOutcome::not_kesta ||
                                  report.outcome == ProbeOutcome::model_not_supported ||
                                  report.outcome == ProbeOutcome::connect_success
                              ? is_maker(report.identity.manufacturer, settings.maker_name)
                              : false;
    util::Json result = util::Json::object();
    result["status"] = report.outcome == ProbeOutcome::connect_success ? "success" : "error";
    result["message"] = std::move(message);
    result["manufacturer"] = report.identity.manufacturer;
    result["model"] = report.identity.model;
    result["serial"] = report.identity.serial;
    result["version"] = report.identity.version;
    result["is_kesta"] = is_kesta;
    result["is_supported"] = report.outcome == ProbeOutcome::connect_success;
    return result;
}

// Fills everything but scope_port, which the caller adds for an oscilloscope. A missing address
// becomes an empty one, which the probe reports as ip_not_set.
ProbeSettings probe_settings_from(config::ConfigStore& store, const std::string& device_type,
                                  const std::optional<std::string>& address) {
    ProbeSettings settings;
    settings.device_type = device_type;
    settings.address = address.value_or("");
    const util::Json maker = store.get_resources_config_value("maker_name", "KESTA");
    if (maker.is_string() && !maker.get_ref<const std::string&>().empty()) {
        settings.maker_name = maker.get<std::string>();
    }
    const util::Json pm = store.get_resources_config_value("vxi11_portmapper_port", 111);
    // Checked before narrowing to 16 bits, where 65647 would wrap to 111. A value out of range or
    // not an integer leaves the default port in place.
    if (pm.is_number_integer() && pm.get<long long>() > 0 && pm.get<long long>() <= 65535) {
        settings.portmapper_port = static_cast<std::uint16_t>(pm.get<long long>());
    }
    settings.supported_models = supported_models_of(config::load_ui_texts(store), device_type);
    return settings;
}

boost::asio::awaitable<util::Json> connect_device_and_check_model(
    config::ConfigStore& store, std::string device_type, std::optional<std::string> address) {
    ProbeSettings settings;
    ProbeReport report;
    try {
        settings = probe_settings_from(store, device_type, address);
        // With a blank address the port entry is not even read, so its content cannot hide the
        // ip_not_set outcome.
        if (device_type == "scope" && !util::trim(settings.address).empty()) {
            settings.scope_port = parse_scope_port(store.get_resources_config_value("scope_port"));
        }
        // The job captures its own copy of the settings, so the blocking work shares nothing with
        // this coroutine, which still needs them for the message.
        auto job = [settings] { return probe_device_identity(settings); };
        report = co_await util::offload(std::move(job));
    } catch (const std::exception& e) {
        util::error("仪器探测失败", device_type, e.what());
        // A default report already means connect_failed with failure other, so only the text has
        // to be added.
        report = ProbeReport{};
        report.error = e.what();
    }
    util::Json result;
    try {
        config::TextLookupOptions options;
        options.language = store.get_language();
        std::string error = report.error;
        if (report.failure != ProbeReport::Failure::other) {
            // The operator reads why in their language; the layer's own text
            // stays beside it for whoever looks into the fault.
            config::TextLookupOptions why = options;
            // Whole seconds, rounded down: 2500 ms is shown as 2.
            why.parameters = {{"seconds", std::to_string(settings.timeout.count() / 1000)}};
            const char* key = report.failure == ProbeReport::Failure::refused
                                  ? "messages.probe_refused"
                                  : "messages.probe_no_answer";
            const util::Json reason = config::get_text(store, config::KeyPath(key), why);
            // When no translation exists the plain fault text stays in use, so the message still
            // carries a reason.
            if (reason.is_string() && !config::is_missing_text(reason))
                error = reason.get<std::string>() + " (" + report.error + ")";
        }
        options.parameters = {{"device_type", util::ascii_upper(device_type)},
                              {"manufacturer", report.identity.manufacturer},
                              {"model", report.identity.model},
                              {"serial", report.identity.serial},
                              {"version", report.identity.version},
                              {"supported_models", join(settings.supported_models, ", ")},
                              {"error", error}};
        // The device type and the outcome select the text: "scope" with connect_success looks up
        // "messages.scope_connect_success".
        const std::string key =
            "messages." + device_type + "_" + std::string(probe_outcome_key(report.outcome));
        const util::Json text = config::get_text(store, config::KeyPath(key), options);
        result = probe_result_json(report, settings,
                                   text.is_string() ? text.get<std::string>() : text.dump());
    } catch (const std::exception& e) {
        // A failed text lookup costs only the message: the outcome and identity found by the probe
        // are still answered, with the exception's text in its place.
        util::error("生成探测结果失败", e.what());
        result = probe_result_json(report, settings, e.what());
    }
    co_return result;
}

}  // namespace kesta::instruments
