/*
 * Turns one differential capture into the result of the jitter test. The path is checked first;
 * then _cal_jitter_from_bin supplies the jitter series, the verdicts and possibly an input
 * problem. The series feeds the chart and its histogram, while the indicators come from the
 * verdicts. The failure exits all start from jitter_error_result.
 */
#include "analysis/jitter.hpp"

#include <algorithm>

#include "analysis/clock_recovery.hpp"
#include "analysis/dsp/histogram.hpp"
#include "analysis/plot/jitter_chart.hpp"
#include "analysis/result_images.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {
constexpr int JITTER_HISTOGRAM_BINS = 1024;
}

AlgorithmResult jitter_error_result() {
    AlgorithmResult r;
    r.indicators = {{"Jitter", "N/A", "ps"}};
    r.status = "FAIL";
    return r;
}

AlgorithmResult process_tx_timing_jitter(const std::optional<std::filesystem::path>& diff,
                                         char pair, bool slave, const AnalysisContext& ctx) {
    const std::string mode = slave ? "slave" : "master";
    try {
        if (!diff) {
            util::warning("抖动测试缺少波形文件路径, 线对", std::string(1, pair), mode);
            return jitter_error_result();
        }
        std::string text = diff->string();
        std::replace(text.begin(), text.end(), '\\', '/');
        const std::filesystem::path path(text);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            util::warning("抖动测试波形文件不存在:", text);
            return jitter_error_result();
        }
        // Taken before the clock recovery, so the stamp used for the image marks the start of the
        // calculation, not its end.
        const std::string stamp = image_timestamp();

        ClockRecoveryParams params;
        params.eth_type = ctx.eth_type;
        params.jitter_mode = mode;
        const auto run = _cal_jitter_from_bin(path, params);
        // A problem marked no_verdict ends the test as unmeasured; any other one lets it go on and
        // is attached to the result further down.
        if (run.problem && run.problem->no_verdict)
            return unmeasured(jitter_error_result(), *run.problem);
        const auto& series = run.series;
        // An empty trend has to stop here, because dsp::histogram throws when it gets no finite
        // value.
        if (!run.recovered || series.jitter_meas_trend.empty()) {
            util::error("抖动测试边沿数不足, 无法计算周期抖动:", run.edge_count, text);
            auto r = jitter_error_result();
            r.input_problem = run.problem;
            return r;
        }

        std::optional<std::filesystem::path> image;
        if (ctx.draw_images) image = result_image_path(ctx, pair, "Jitter_" + mode, stamp);
        // The histogram is built inside the callback, so it costs nothing unless the chart is
        // drawn, and the indicators below do not depend on it.
        auto image_problem = draw_result_image(ctx, image, [&](const std::filesystem::path& png) {
            const auto hist = dsp::histogram(series.jitter_meas_trend, JITTER_HISTOGRAM_BINS);
            const std::vector<double> counts(hist.counts.begin(), hist.counts.end());
            plot::JitterChartInput chart;
            chart.eth_type = ctx.eth_type;
            chart.jitter_mode = mode;
            chart.times_s = series.recover_clk;
            chart.jitter_s = series.jitter_meas_trend;
            chart.bin_edges_s = hist.edges;
            chart.counts = counts;
            plot::draw_jitter_chart(chart, png);
        });

        const auto& v = run.verdicts;
        AlgorithmResult r;
        // Seconds become picoseconds and hertz become megahertz: 2.5e-12 s reads as 2.5 ps. The
        // order matters, since the log line below picks jitter and deviation by index 0 and 3.
        r.indicators = {
            {"Jitter", util::full_precision(v.jitter_RMS * 1e12), "ps"},
            {"Jitter Test Result", v.jitter_test_fail ? "FAIL" : "PASS", ""},
            {"Frequency", util::full_precision(v.act_freq / 1'000'000.0), "MHz"},
            {"Frequency Deviation", util::full_precision(v.freq_deviation), "ppm"},
            {"Frequency Test Result", v.freq_test_fail ? "FAIL" : "PASS", ""},
        };
        if (image) r.result_images = {{"jitter_image", image->string()}};
        r.image_problem = std::move(image_problem);
        r.input_problem = run.problem;
        util::info("抖动测试完成:", mode, "线对", std::string(1, pair), "抖动",
                   r.indicators[0].value, "ps 频率偏差", r.indicators[3].value, "ppm");
        return r;
    } catch (const std::exception& e) {
        // An exception from the recovery ends in the same N/A result as a missing file; only the
        // log tells them apart.
        util::error("抖动测试失败:", mode, e.what());
        return jitter_error_result();
    }
}

}  // namespace kesta::analysis
