/*
 * Reports the clock frequency and ppm deviation of one wire pair by handing the capture to
 * _cal_jitter_from_bin and turning its verdicts into indicator rows. A missing path, a missing
 * file or an exception ends in the fixed error result, while a capture the content checks reject
 * also carries their reason.
 */
#include "analysis/clock_frequency.hpp"

#include <algorithm>

#include "analysis/clock_recovery.hpp"
#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::analysis {

AlgorithmResult clock_freq_error_result() {
    AlgorithmResult r;
    r.indicators = {{"Clock Frequency", "N/A", "ppm"}};
    r.status = "FAIL";
    return r;
}

AlgorithmResult process_tx_clock_freq(const std::optional<std::filesystem::path>& diff, char pair,
                                      const AnalysisContext& ctx) {
    try {
        if (!diff) {
            util::warning("时钟频率测试缺少波形文件路径, 线对", std::string(1, pair));
            return clock_freq_error_result();
        }
        // Backslashes become slashes so that a path written in Windows style also resolves
        // elsewhere.
        std::string text = diff->string();
        std::replace(text.begin(), text.end(), '\\', '/');
        // With an error code, a failing lookup counts as a missing file instead of throwing.
        std::error_code ec;
        if (!std::filesystem::exists(text, ec)) {
            util::warning("时钟频率测试波形文件不存在:", text);
            return clock_freq_error_result();
        }
        ClockRecoveryParams params;
        params.eth_type = ctx.eth_type;
        const auto run = _cal_jitter_from_bin(text, params);
        if (run.problem && run.problem->no_verdict)
            return unmeasured(clock_freq_error_result(), *run.problem);
        // No clock came out, yet the problem still allows a verdict: FAIL stays and the reason
        // goes with it.
        if (!run.recovered) {
            auto r = clock_freq_error_result();
            r.input_problem = run.problem;
            return r;
        }
        const auto& v = run.verdicts;
        AlgorithmResult r;
        r.indicators = {
            {"Clock Frequency", util::full_precision(v.act_freq / 1'000'000.0), "MHz"},
            {"Frequency Deviation", util::full_precision(v.freq_deviation), "ppm"},
            {"Frequency Test Result", v.freq_test_fail ? "FAIL" : "PASS", ""},
        };
        r.status = v.freq_test_fail ? "FAIL" : "PASS";
        // Even a PASS can carry a problem for the operator to check.
        r.input_problem = run.problem;
        util::info("时钟频率测试完成: 线对", std::string(1, pair), r.indicators[0].value, "MHz",
                   r.indicators[1].value, "ppm");
        return r;
    } catch (const std::exception& e) {
        util::error("时钟频率测试失败:", e.what());
        return clock_freq_error_result();
    }
}

}  // namespace kesta::analysis
