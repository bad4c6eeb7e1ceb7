#include "sequencer/scaling_channels.hpp"

#include <exception>
#include <optional>

#include "config/config_values.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

namespace {

using Case = instruments::ScalingChannels::Case;

std::string number_or(const util::Json& config, const char* key, const char* fallback_channel,
                      const char* fallback_number) {
    std::string number =
        config::_extract_channel_number(config::text_value(config, key, fallback_channel));
    return number.empty() ? fallback_number : number;
}

// The D+/D- numbers of one pair of a grouped step; absent when either has no digits.
std::optional<instruments::DpDnChannels> pair_channels(const TestStep& step, std::size_t index,
                                                       const util::Json& config) {
    const util::Json* entry = nullptr;
    if (step.channel_mapping.is_object()) {
        const auto it = step.channel_mapping.find("pair_" + step.pairs[index]);
        if (it != step.channel_mapping.end() && it->is_object() && !it->empty()) entry = &*it;
    }
    std::string dp, dn;
    if (entry) {
        dp = config::text_value(*entry, "d_plus", "");
        dn = config::text_value(*entry, "d_minus", "");
    } else if (index == 0) {
        dp = config::text_value(config, "pair1_d_plus", "CH1");
        dn = config::text_value(config, "pair1_d_minus", "CH2");
    } else {
        dp = config::text_value(config, "pair2_d_plus", "CH3");
        dn = config::text_value(config, "pair2_d_minus", "CH4");
    }
    instruments::DpDnChannels numbers{config::_extract_channel_number(dp),
                                      config::_extract_channel_number(dn)};
    if (numbers.dp.empty() || numbers.dn.empty()) return std::nullopt;
    return numbers;
}

}  // namespace

std::string _get_dp_channel_number(const util::Json& config) {
    return number_or(config, "pair1_d_plus", "CH1", "1");
}

std::string _get_dn_channel_number(const util::Json& config) {
    return number_or(config, "pair1_d_minus", "CH3", "3");
}

std::string _get_diff_channel_number(const util::Json& config) {
    return number_or(config, "signal_d_diff", "CH2", "2");
}

instruments::ScalingChannels scaling_channels_for(const TestStep* step, const util::Json& config,
                                                  bool differential_probe) {
    if (differential_probe) return {Case::Differential, {}, _get_diff_channel_number(config)};
    try {
        if (step && step->is_grouped && step->pairs.size() >= 2) {
            const auto first = pair_channels(*step, 0, config);
            const auto second = pair_channels(*step, 1, config);
            if (first && second) return {Case::Grouped, {*first, *second}, ""};
            util::warning("多线对步骤的通道号不全，按单线对调整垂直刻度");
        }
    } catch (const std::exception& e) {
        util::warning("读取当前步骤的通道失败，按单线对调整垂直刻度:", e.what());
    }
    return {Case::Standard, {{_get_dp_channel_number(config), _get_dn_channel_number(config)}}, ""};
}

}  // namespace kesta::sequencer
