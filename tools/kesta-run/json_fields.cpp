/*
 * Reads text, ids and integers out of JSON records whose fields may be missing or of another type,
 * and answers a default in those cases.
 */
#include "kesta-run/json_fields.hpp"

#include <charconv>

namespace kesta::run {

std::string text_of(const util::Json& record, const char* key) {
    if (!record.is_object()) return "";
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string id_text(const util::Json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return std::to_string(id.get<long long>());
    // Any other type is compared by its JSON text, so 1.5 becomes "1.5".
    return id.is_null() ? "" : id.dump();
}

int int_of(const util::Json& record, const char* key, int fallback) {
    if (!record.is_object()) return fallback;
    const auto it = record.find(key);
    if (it == record.end()) return fallback;
    if (it->is_number_integer()) return it->get<int>();
    if (!it->is_string()) return fallback;
    const std::string& text = it->get_ref<const std::string&>();
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole string has to be the number: "12" gives 12, while "12 s", an empty string or a
    // value beyond int gives the fallback.
    return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

}  // namespace kesta::run
