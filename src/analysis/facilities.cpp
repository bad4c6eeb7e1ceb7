/*
 * Runs the costly first-use steps of signal processing and charting early, through the same FFT
 * and chart classes the measurements use. The list of lengths is derived from the measurement
 * code's own constants and functions, so it follows changes made there.
 */
#include "analysis/facilities.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "analysis/dsp/fft.hpp"
#include "analysis/eth_type.hpp"
#include "analysis/linearity.hpp"
#include "analysis/plot/chart.hpp"
#include "analysis/psd.hpp"

namespace kesta::analysis {

std::vector<std::size_t> common_fft_lengths() {
    std::vector<std::size_t> lengths{PSD_SEGMENT_LENGTH};
    for (int eth_type = 1; eth_type <= 5; ++eth_type) {
        const auto n = two_tone_segment_length(rate_scale_for(eth_type));
        // Types 2 and 4 share 262144 and types 3 and 5 share 524288, so duplicates are dropped.
        if (std::find(lengths.begin(), lengths.end(), n) == lengths.end()) lengths.push_back(n);
    }
    return lengths;
}

void prepare_signal_processing() {
    for (auto n : common_fft_lengths())
        dsp::RealFft plan(n);
}

void prepare_plotting() {
    plot::Chart chart;
    chart.width_in = 2;
    chart.height_in = 1.5;
    plot::Axes axes;
    axes.title = "抖动 Jitter";
    axes.x_label = "时间 (ns)";
    axes.legend = true;
    axes.lines.push_back({{0, 1, 2}, {0, 1, 0}, plot::named_color("b"), 1.0, "线对 A"});
    axes.markers.push_back({{1}, {1}, plot::named_color("r"), 1.0, ""});
    chart.panels.push_back(std::move(axes));
    // The process id keeps two processes that start together from writing and deleting the same
    // file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("kesta-chart-warm-up-" + std::to_string(::getpid()) + ".png");
    plot::render_png(chart, file);
    // With an error code, a failed removal is ignored; only drawing failures reach the caller.
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace kesta::analysis
