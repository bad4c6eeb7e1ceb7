/*
 * Turns error-queue replies into a code and a text, and builds the log text of an InstrumentFault
 * from its command, reason and instrument errors.
 */
#include "instruments/instrument_fault.hpp"

#include <charconv>

#include "util/text.hpp"

namespace kesta::instruments {

namespace {

std::string log_text(const std::string& command, const std::optional<FaultReason>& reason,
                     const std::vector<InstrumentError>& errors) {
    std::string out = command;
    if (reason) out += " " + reason->key + " " + reason->params.dump();
    if (!errors.empty()) out += " 仪器错误: " + joined_errors(errors);
    return out;
}

}  // namespace

std::optional<InstrumentError> parse_error_reply(std::string_view reply) {
    reply = util::trim(reply);
    if (!reply.empty() && reply.front() == ':') {
        const auto space = reply.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        reply = util::trim(reply.substr(space));
    }
    // Without a comma, find gives npos and substr takes the whole reply, so a bare "0" parses too.
    const std::string_view number = util::trim(reply.substr(0, reply.find(',')));
    std::string_view digits = number;
    // from_chars accepts a minus sign but no plus, so "+0" must lose its sign first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The whole field must be a number that fits an int: "12x" and an overflowing value are both
    // refused.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return InstrumentError{code, std::string(reply)};
}

// The base class is initialized first, so log_text reads the arguments before they are moved into
// the members.
InstrumentFault::InstrumentFault(std::string command, std::optional<FaultReason> reason,
                                 std::vector<InstrumentError> errors)
    : std::runtime_error(log_text(command, reason, errors)),
      command_(std::move(command)),
      reason_(std::move(reason)),
      errors_(std::move(errors)) {}

std::string joined_errors(const std::vector<InstrumentError>& errors) {
    std::string out;
    for (const InstrumentError& e : errors) {
        if (!out.empty()) out += "; ";
        out += e.text;
    }
    return out;
}

}  // namespace kesta::instruments
