#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace kesta::instruments {

// One entry of an instrument's error queue, as it sent it: -113,"Undefined header".
struct InstrumentError {
    int code = 0;
    std::string text;
};

// One reply of :SYSTem:ERRor?: "<code>" or "<code>,"<message>"", a command
// header before it allowed (a unit whose headers are still on); absent for
// anything else.
std::optional<InstrumentError> parse_error_reply(std::string_view reply);

// Why the station could not use what an instrument did: a key under
// `messages` of the test definition file and its values.
struct FaultReason {
    std::string key;
    util::Json params = util::Json::object();
};

// A step cannot go on because of its instrument: the command, the station's
// reason and/or the instrument's own errors. `what()` is the log text.
class InstrumentFault : public std::runtime_error {
  public:
    InstrumentFault(std::string command, std::optional<FaultReason> reason,
                    std::vector<InstrumentError> errors);

    const std::string& command() const { return command_; }
    const std::optional<FaultReason>& reason() const { return reason_; }
    const std::vector<InstrumentError>& errors() const { return errors_; }

  private:
    std::string command_;
    std::optional<FaultReason> reason_;
    std::vector<InstrumentError> errors_;
};

// What the capture found wrong in a reply, before the command is known.
class CaptureRefusal : public std::runtime_error {
  public:
    CaptureRefusal(FaultReason reason, const std::string& log_text)
        : std::runtime_error(log_text), reason_(std::move(reason)) {}
    const FaultReason& reason() const { return reason_; }

  private:
    FaultReason reason_;
};

// An instrument ("Oscilloscope", "VNA", "RSA", "AWG" at `address`) that left
// `command` unanswered or, `closed`, closed its connection during it: nothing
// more of the step can be done with it. `what()` is the log text.
class InstrumentUnreachable : public std::runtime_error {
  public:
    InstrumentUnreachable(std::string device_type, std::string address, std::string command,
                          bool closed)
        : std::runtime_error(device_type + " " + address +
                             (closed ? " 连接已关闭: " : " 没有应答: ") + command),
          device_type_(std::move(device_type)),
          address_(std::move(address)),
          command_(std::move(command)),
          closed_(closed) {}
    const std::string& device_type() const { return device_type_; }
    const std::string& address() const { return address_; }
    const std::string& command() const { return command_; }
    bool closed() const { return closed_; }

  private:
    std::string device_type_, address_, command_;
    bool closed_;
};

// The instrument's errors joined for a message: -113,"Undefined header"; -222,"Data out of range".
std::string joined_errors(const std::vector<InstrumentError>& errors);

}  // namespace kesta::instruments
