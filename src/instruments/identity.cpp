/*
 * Turns identity replies and device settings into values the connect code can judge. The text from
 * query_identity is cut into fields by split_identity, and _check_device_model compares those
 * fields with a maker name and the list that supported_models_of draws from the definition file.
 * parse_scope_port stands apart and reads the oscilloscope's port setting. The functions keep no
 * state between calls.
 */
#include "instruments/identity.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

IdentityFields split_identity(std::string_view reply) {
    reply = util::trim(reply);
    std::vector<std::string> fields;
    for (std::string_view field : util::split(reply, ','))
        fields.emplace_back(util::trim(field));
    IdentityFields id;
    // Counted before the padding below, so a caller can tell a short reply from one with empty
    // fields: "K,M1,7" gives 3 and an empty version.
    id.field_count = fields.size();
    // Padding to at least four keeps the indexing below valid; a fifth field is counted but not
    // copied.
    fields.resize(std::max<std::size_t>(fields.size(), 4));
    id.manufacturer = fields[0];
    id.model = fields[1];
    id.serial = fields[2];
    id.version = fields[3];
    return id;
}

std::string query_identity(visa::Session& session, bool socket_retry) {
    if (!socket_retry) return session.query("*IDN?");
    session.set_read_termination("\n");
    session.set_write_termination("\n");
    try {
        return session.query("*IDN?");
    } catch (const std::exception& e) {
        util::warning("使用\\n终止符查询*IDN?失败:", e.what(), "，改用\\r\\n重试");
        // The second attempt has no handler of its own, so its exception reaches the caller.
        session.set_read_termination("\r\n");
        session.set_write_termination("\r\n");
        return session.query("*IDN?");
    }
}

bool is_maker(std::string_view manufacturer, std::string_view maker_name) {
    return util::ascii_lower(manufacturer).find(util::ascii_lower(maker_name)) != std::string::npos;
}

bool _check_device_model(std::string_view manufacturer, std::string_view model,
                         std::string_view maker_name,
                         const std::vector<std::string>& supported_models) {
    // An empty list accepts no model, and that is what supported_models_of gives for an unknown
    // device type.
    return is_maker(manufacturer, maker_name) &&
           std::find(supported_models.begin(), supported_models.end(), model) !=
               supported_models.end();
}

std::vector<std::string> supported_models_of(const util::Json& ui_texts,
                                             std::string_view device_type) {
    std::vector<std::string> models;
    if (!ui_texts.is_object()) return models;
    const auto kind = ui_texts.find(std::string(device_type));
    if (kind == ui_texts.end() || !kind->is_object()) return models;
    const auto list = kind->find("supported_models");
    if (list == kind->end() || !list->is_array()) return models;
    for (const auto& model : *list) {
        if (model.is_string()) models.push_back(model.get<std::string>());
    }
    return models;
}

std::optional<int> parse_scope_port(const util::Json& value) {
    long long port = 0;
    if (value.is_null()) return std::nullopt;
    if (value.is_number_integer()) {
        port = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // NaN and infinity are refused before the cast, which is undefined for them. Finite values
        // lose their fraction, so 0.9 becomes 0 and means no port.
        if (!std::isfinite(d)) throw std::invalid_argument("scope_port is not a number");
        port = static_cast<long long>(d);
    } else if (value.is_string()) {
        const std::string_view text = util::trim(value.get_ref<const std::string&>());
        if (text.empty()) return std::nullopt;
        std::string_view digits = text;
        // from_chars accepts no leading plus sign, so "+5025" must lose it first. "5025x" is
        // refused because parsing stops before the end of the text.
        if (digits.front() == '+') digits.remove_prefix(1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            throw std::invalid_argument("invalid scope_port: " + std::string(text));
        }
    } else if (value.is_boolean()) {
        port = value.get<bool>() ? 1 : 0;
    } else {
        throw std::invalid_argument("invalid scope_port");
    }
    if (port <= 0) return std::nullopt;
    if (port > 65535) throw std::invalid_argument("scope_port out of range");
    return static_cast<int>(port);
}

}  // namespace kesta::instruments
