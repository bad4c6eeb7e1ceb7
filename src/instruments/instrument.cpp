/*
 * Queries go out over the session, replies lose their command header in reply_value, and what
 * remains is checked before use. An unusable number or *OPC? reply becomes a CaptureRefusal with a
 * message key and a log text. make_instrument picks the class for a kind and gives it the session.
 */
#include "instruments/instrument.hpp"

#include <algorithm>
#include <cmath>

#include "instruments/generator.hpp"
#include "instruments/network_analyzer.hpp"
#include "instruments/oscilloscope.hpp"
#include "instruments/signal_analyzer.hpp"
#include "util/number_text.hpp"
#include "util/text.hpp"

namespace kesta::instruments {

namespace {

// An error queue holds a few dozen entries; more answers mean a unit that
// never says 0.
constexpr int MAX_ERROR_READS = 40;

}  // namespace

// A header is dropped only when the reply starts with ':' and contains a space: ":CH1:SCALE 0.5"
// gives "0.5", while ":ABC" comes back whole. The result points into the caller's text, which must
// outlive it.
std::string_view reply_value(std::string_view reply) {
    reply = util::trim(reply);
    if (!reply.empty() && reply.front() == ':') {
        const auto space = reply.find(' ');
        if (space != std::string_view::npos) return util::trim(reply.substr(space));
    }
    return reply;
}

std::vector<InstrumentError> Instrument::read_errors() {
    std::vector<InstrumentError> errors;
    const std::string query = error_query();
    for (int i = 0; i < MAX_ERROR_READS; ++i) {
        const std::string reply = session_->query(query);
        const auto error = parse_error_reply(reply);
        if (!error) {
            // An entry that cannot be parsed is kept under code -1 and ends the reading.
            errors.push_back({-1, std::string(util::trim(reply))});
            break;
        }
        // Code 0 marks the end of the queue and is not stored, so an empty result means no errors.
        if (error->code == 0) break;
        errors.push_back(*error);
    }
    return errors;
}

std::vector<InstrumentError> Instrument::read_errors(std::chrono::milliseconds timeout) {
    visa::TimeoutFor hold(*session_, timeout);
    return read_errors();
}

void Instrument::wait_until_done(std::chrono::milliseconds timeout, std::string_view prefix) {
    // Work never gets less time than a plain reply.
    visa::TimeoutFor hold(*session_, std::max(timeout, session_->timeout()));
    std::string message(prefix);
    if (!message.empty()) message += ';';
    // With the prefix ":INIT" the message is ":INIT;*OPC?", so command and query travel together.
    message += "*OPC?";
    const std::string reply = session_->query(message);
    if (reply_value(reply) != "1") {
        throw CaptureRefusal({"instrument_unexpected_reply",
                              {{"reply", std::string(util::trim(reply)).substr(0, 40)}}},
                             message + " 的应答不是 1: " + reply);
    }
}

double Instrument::query_number(const std::string& query) {
    const std::string reply = session_->query(query);
    const auto value = util::parse_decimal(reply_value(reply));
    if (!value) {
        throw CaptureRefusal(
            {"instrument_not_a_number", {{"reply", std::string(util::trim(reply)).substr(0, 40)}}},
            query + " 的应答不是数字: " + reply);
    }
    // The "no value" marker is itself a number, so it can only be recognized after parsing has
    // succeeded.
    if (util::is_no_value(*value)) {
        throw CaptureRefusal({"instrument_no_value", {{"value", std::string(reply_value(reply))}}},
                             query + " 没有测量值: " + reply);
    }
    return *value;
}

std::unique_ptr<Instrument> make_instrument(std::shared_ptr<visa::Session> session,
                                            config::InstrumentKind kind) {
    switch (kind) {
        case config::InstrumentKind::Oscilloscope:
            return std::make_unique<Oscilloscope>(std::move(session));
        case config::InstrumentKind::NetworkAnalyzer:
            return std::make_unique<NetworkAnalyzer>(std::move(session));
        case config::InstrumentKind::SpectrumAnalyzer:
            return std::make_unique<SignalAnalyzer>(std::move(session));
        case config::InstrumentKind::Generator:
            // Leaves the switch for the final return, which also covers a value outside the
            // enumeration.
            break;
    }
    return std::make_unique<Generator>(std::move(session));
}

}  // namespace kesta::instruments
