/*
 * Looks up test types by walking the constant table TEST_TYPES in order; the pointers and text
 * views handed out refer to that table and stay valid for the whole run.
 */
#include "config/test_types.hpp"

namespace kesta::config {

const TestType* find_test_type(std::string_view test_type) {
    for (const auto& type : TEST_TYPES)
        if (type.name == test_type) return &type;
    return nullptr;
}

std::optional<std::size_t> test_type_order(std::string_view test_type) {
    const TestType* type = find_test_type(test_type);
    if (!type) return std::nullopt;
    // The pointer is into TEST_TYPES, so its distance from the start is the row's index:
    // TM_6_POSITIVE gives 1.
    return static_cast<std::size_t>(type - TEST_TYPES.data());
}

std::optional<std::string_view> offline_key_of_test_item(std::string_view test_item) {
    // measured() stops at measurement_count, so the blank second slot of a type with one
    // measurement never matches an empty name.
    for (const auto& type : TEST_TYPES)
        for (const auto& measurement : type.measured())
            if (measurement.test_item == test_item) return type.offline_key;
    return std::nullopt;
}

std::vector<InstrumentKind> instruments_of(const TestType& type,
                                           std::string_view linearity_test_method,
                                           std::string_view awg_type) {
    std::vector<InstrumentKind> kinds{type.setup(linearity_test_method).instrument};
    if (type.disturber && awg_type == "QX") kinds.push_back(InstrumentKind::Generator);
    return kinds;
}

}  // namespace kesta::config
