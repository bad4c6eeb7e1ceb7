/*
 * Picks the channels for vertical scaling, trying the most specific case first: differential
 * probe, then grouped step, then the run's single D+/D- pair. Trouble while reading a grouped step
 * is logged and falls through to the single pair, so it does not stop the scaling.
 */
#include "sequencer/scaling_channels.hpp"

#include <exception>
#include <optional>

#include "config/config_values.hpp"
#include "util/logger.hpp"

namespace kesta::sequencer {

namespace {

using Case = instruments::ScalingChannels::Case;

// The D+/D- numbers of one pair of a grouped step; absent when either has no digits.
std::optional<instruments::DpDnChannels> pair_channels(const TestStep& step, std::size_t index,
                                                       const config::RunSettings& settings) {
    // An empty mapping entry counts as none and leaves the run's channel set in use. A filled
    // entry stands alone: if it lacks d_minus, nothing is borrowed from the run's set.
    const util::Json* entry = nullptr;
    if (step.channel_mapping.is_object()) {
        const auto it = step.channel_mapping.find("pair_" + step.pairs[index]);
        if (it != step.channel_mapping.end() && it->is_object() && !it->empty()) entry = &*it;
    }
    std::string dp, dn;
    if (entry) {
        dp = config::text_value(*entry, "d_plus", "");
        dn = config::text_value(*entry, "d_minus", "");
    } else {
        dp = settings.channel_sets[index].d_plus;
        dn = settings.channel_sets[index].d_minus;
    }
    instruments::DpDnChannels numbers{config::_extract_channel_number(dp),
                                      config::_extract_channel_number(dn)};
    if (numbers.dp.empty() || numbers.dn.empty()) return std::nullopt;
    return numbers;
}

}  // namespace

instruments::ScalingChannels scaling_channels_for(const TestStep* step,
                                                  const config::RunSettings& settings,
                                                  bool differential_probe) {
    const config::ChannelNumbers numbers = settings.channel_numbers();
    // The differential case is settled before step is looked at, so even a grouped step gets only
    // the differential channel.
    if (differential_probe) return {Case::Differential, {}, numbers.diff};
    try {
        if (step && step->is_grouped && step->pairs.size() >= 2) {
            const auto first = pair_channels(*step, 0, settings);
            const auto second = pair_channels(*step, 1, settings);
            // One incomplete pair drops the grouped case altogether. Pairs after the second are
            // not used.
            if (first && second) return {Case::Grouped, {*first, *second}, ""};
            util::warning("多线对步骤的通道号不全，按单线对调整垂直刻度");
        }
    } catch (const std::exception& e) {
        util::warning("读取当前步骤的通道失败，按单线对调整垂直刻度:", e.what());
    }
    return {Case::Standard, {{numbers.dp, numbers.dn}}, ""};
}

}  // namespace kesta::sequencer
