/*
 * Judges a cable port's return loss: reads S11 from a Touchstone file, turns it into dB, computes
 * a limit for the same frequencies and compares the two point by point. process_mdi_return_loss
 * drives the steps and turns each outcome into an AlgorithmResult, so problems come back as "N/A"
 * or "ERROR" with status FAIL. The chart is drawn before the verdict but cannot change it.
 */
#include "analysis/return_loss.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "analysis/plot/return_loss_chart.hpp"
#include "analysis/result_images.hpp"
#include "formats/touchstone.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

namespace {

AlgorithmResult failure_result(const char* value) {
    AlgorithmResult r;
    r.indicators.push_back({"MDI Return Loss", value, "dB"});
    r.status = "FAIL";
    return r;
}

}  // namespace

// Piecewise limit over the frequency in MHz: flat at -16 up to 40, then rising by 10 dB per
// decade, so 100 MHz gives -16 + 10*log10(2.5), about -12.02. Type 1 changes to 30 dB per decade
// above 400 MHz; the other types keep the first slope. Both formulas give -6 at 400, so the line
// has no jump there.
std::vector<double> calc_return_loss_thre(int eth_type, std::span<const double> freq_hz) {
    if (eth_type < 1 || eth_type > 5)
        throw std::invalid_argument("不支持的 eth_type: " + std::to_string(eth_type));
    std::vector<double> out;
    out.reserve(freq_hz.size());
    for (double hz : freq_hz) {
        const double f = hz / 1e6;
        if (f <= 40)
            out.push_back(-16.0);
        else if (f <= 400 || eth_type != 1)
            out.push_back(-16.0 + 10 * std::log10(f / 40));
        else
            out.push_back(-6.0 + 30 * std::log10(f / 400));
    }
    return out;
}

ReturnLossJudgement return_loss_judge(std::span<const double> s11_db,
                                      std::span<const double> limit_db) {
    if (s11_db.size() != limit_db.size() || s11_db.empty())
        throw std::invalid_argument("S11 与限值的点数不一致或为空");
    ReturnLossJudgement j;
    // Starts at infinity so that the first point replaces it. With limits -16 and -12 and S11 at
    // -20 and -10, the margins are 4 and -2: the result is -2 and the test fails.
    j.max_deviation = INFINITY;
    for (std::size_t i = 0; i < s11_db.size(); ++i) {
        // A point without a level (NaN) cannot pass.
        if (!(s11_db[i] <= limit_db[i])) j.test_fail = true;
        j.max_deviation = std::min(j.max_deviation, limit_db[i] - s11_db[i]);
        // std::min keeps its first argument when the second is NaN, so a missing level would go
        // unnoticed without this line. Once stored, the NaN stays through the later calls for the
        // same reason.
        if (std::isnan(s11_db[i])) j.max_deviation = NAN;
    }
    return j;
}

AlgorithmResult process_mdi_return_loss(const std::optional<std::filesystem::path>& diff, char pair,
                                        const AnalysisContext& ctx) {
    std::error_code ec;
    if (!diff || !std::filesystem::exists(*diff, ec)) {
        util::warning("回波损耗文件不存在:", diff ? diff->string() : std::string("(无路径)"));
        return failure_result("N/A");
    }
    try {
        std::optional<std::filesystem::path> png;
        if (ctx.draw_images)
            png = result_image_path(ctx, pair, "MDI_Return_Loss", image_timestamp());
        formats::TouchstoneData network;
        // The inner try separates a file holding invalid values, reported as "N/A" with its
        // reason, from other faults, which reach the outer handlers and become "ERROR".
        try {
            network = formats::read_touchstone(*diff);
        } catch (const formats::TouchstoneNoValue& e) {
            util::warning("回波损耗数据含无效值:", e.what());
            return unmeasured(failure_result("N/A"), {"no_value", diff->string(), e.what()});
        }
        std::vector<double> s11_db;
        s11_db.reserve(network.frequency_hz.size());
        // Amplitude ratio to dB, hence the factor 20: a magnitude of 0.1 becomes -20 dB.
        for (std::size_t k = 0; k < network.frequency_hz.size(); ++k)
            s11_db.push_back(20 * std::log10(std::abs(network.s11(k))));
        const auto limit = calc_return_loss_thre(ctx.eth_type, network.frequency_hz);
        auto image_problem = draw_result_image(ctx, png, [&](const std::filesystem::path& file) {
            plot::draw_return_loss_chart(
                {ctx.eth_type, ctx.rate_scale, network.frequency_hz, s11_db, limit}, file);
        });
        const auto judged = return_loss_judge(s11_db, limit);

        const char* verdict = judged.test_fail ? "FAIL" : "PASS";
        AlgorithmResult out;
        out.indicators = {
            {"MDI Return Loss", verdict, ""},
            {"Return Loss Max Deviation", util::format_fixed(judged.max_deviation, 3), "dB"},
            {"Return Loss Fail", judged.test_fail ? "1" : "0", ""}};
        out.status = verdict;
        // png is empty when images are switched off or when draw_result_image cleared it after a
        // failure.
        if (png) out.result_images = {{"return_loss_image", png->string()}};
        out.image_problem = std::move(image_problem);
        util::info("回波损耗结果: 最大偏差", judged.max_deviation, "dB, 判定", verdict);
        return out;
    } catch (const std::exception& e) {
        util::error("回波损耗计算失败:", e.what());
    } catch (...) {
        util::error("回波损耗计算失败: 未知错误");
    }
    // Reached from both handlers above.
    return failure_result("ERROR");
}

}  // namespace kesta::analysis
