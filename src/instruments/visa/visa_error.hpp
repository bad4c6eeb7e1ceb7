#pragma once

#include <stdexcept>
#include <string>

namespace kesta::instruments::visa {

enum class VisaErrorCode {
    invalid_resource,
    connection_failed,
    timeout,
    io_error,
    protocol_error,
    device_error,
    busy,
    closed,
    cancelled,
};

// Every fault of the instrument layer; `what()` is the text shown to the
// operator inside the connect-failed message.
class VisaError : public std::runtime_error {
  public:
    VisaError(VisaErrorCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    VisaErrorCode code() const { return code_; }

  private:
    VisaErrorCode code_;
};

}  // namespace kesta::instruments::visa
