/*
 * Builds and sends the oscilloscope's own commands, reads the waveform preamble, and works out how
 * long an acquisition may take. The timing has two halves that share an AcquisitionRequest:
 * note_request picks the record size and sample rate out of plain commands, and
 * acquisition_timeout later turns them into the limit that digitize waits for. The scale and
 * offset functions only build text, which the caller has to send.
 */
#include "instruments/oscilloscope.hpp"

#include <cctype>
#include <cmath>

#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

// An acquisition beyond its record: transfer and processing per point.
constexpr double PROCESSING_S_PER_POINT = 1e-7;
// Applies when no command gave a point count, so no duration can be worked out.
constexpr std::chrono::milliseconds UNKNOWN_RECORD_TIMEOUT{30000};

// Whether `header` is `pattern` in SCPI notation (upper case the short form,
// each node short or long, in any case), with its optional last node
// ("[:ANALog]") given or not.
bool header_is(std::string_view header, std::string_view pattern) {
    if (!header.empty() && header.front() == ':') header.remove_prefix(1);
    std::string_view optional;
    if (const auto open = pattern.find("[:"); open != std::string_view::npos) {
        // Skips "[:" and drops the closing "]": "ACQuire:POINts[:ANALog]" gives "ANALog" here and
        // leaves "ACQuire:POINts" as the pattern.
        optional = pattern.substr(open + 2, pattern.size() - open - 3);
        pattern = pattern.substr(0, open);
    }
    const auto nodes = util::split(header, ':');
    auto wanted = util::split(pattern, ':');
    if (nodes.size() == wanted.size() + 1 && !optional.empty()) wanted.push_back(optional);
    if (nodes.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::string_view w = wanted[i];
        std::size_t short_length = 0;
        // The short form ends at the first lower-case letter: "ACQuire" gives "ACQ", so "acq" and
        // "acquire" match while "ACQU" does not.
        while (short_length < w.size() &&
               !std::islower(static_cast<unsigned char>(w[short_length])))
            ++short_length;
        const std::string node = util::ascii_upper(nodes[i]);
        if (node != util::ascii_upper(w) && node != w.substr(0, short_length)) return false;
    }
    return true;
}

}  // namespace

capture::WaveformPreamble Oscilloscope::preamble() {
    return capture::parse_preamble(reply_value(session().query(":WAVeform:PREamble?")));
}

void Oscilloscope::digitize(std::string_view sources, std::chrono::milliseconds timeout) {
    wait_until_done(timeout, ":DIGitize " + std::string(sources));
}

void Oscilloscope::single() {
    session().write(":SINGle");
}

std::string Oscilloscope::scale_query(const std::string& channel) {
    return ":CHANnel" + channel + ":SCALe?";
}

std::string Oscilloscope::offset_query(const std::string& channel) {
    return ":CHANnel" + channel + ":OFFSet?";
}

std::string Oscilloscope::scale_command(const std::string& channel, const std::string& volts) {
    return ":CHANnel" + channel + ":SCALe " + volts;
}

std::string Oscilloscope::offset_command(const std::string& channel, const std::string& volts) {
    return ":CHANnel" + channel + ":OFFSet " + volts;
}

void Oscilloscope::note_request(std::string_view command, AcquisitionRequest& request) {
    command = util::trim(command);
    const auto space = command.find_first_of(" \t");
    if (space == std::string_view::npos) return;
    const std::string_view header = command.substr(0, space);
    const auto value = util::parse_decimal(command.substr(space));
    // A value that is not a positive number leaves what an earlier command asked for in place.
    if (!value || !std::isfinite(*value) || *value <= 0) return;
    if (header_is(header, "ACQuire:POINts[:ANALog]")) {
        request.points = static_cast<std::size_t>(std::llround(*value));
    } else if (header_is(header, "ACQuire:SRATe[:ANALog]")) {
        request.sample_rate = *value;
    }
}

std::chrono::milliseconds Oscilloscope::acquisition_timeout(const AcquisitionRequest& request) {
    if (!request.points) return UNKNOWN_RECORD_TIMEOUT;
    const double points = static_cast<double>(*request.points);
    // 4000000 points at 2E+10 Hz last 0.0002 s and processing adds 0.4 s, so 0.4002 s goes to
    // work_time_out. Without a rate only the processing counts.
    const double record = request.sample_rate ? points / *request.sample_rate : 0.0;
    return work_time_out(record + points * PROCESSING_S_PER_POINT);
}

}  // namespace kesta::instruments
