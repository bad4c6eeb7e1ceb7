#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/instrument_kind.hpp"
#include "instruments/instrument_fault.hpp"
#include "instruments/instrument_timeouts.hpp"
#include "instruments/visa/session.hpp"

namespace kesta::instruments {

// What every instrument of a bench does the same way (IEEE 488.2): its error
// queue, waiting for its work by *OPC?, number queries. Each kind's interface
// adds the commands and waits of its family. All calls block on the session:
// run them off the loop.
class Instrument {
  public:
    Instrument(std::shared_ptr<visa::Session> session, config::InstrumentKind kind)
        : session_(std::move(session)), kind_(kind) {}
    virtual ~Instrument() = default;

    config::InstrumentKind kind() const { return kind_; }
    visa::Session& session() const { return *session_; }

    // Reads the error queue until it answers 0 (a bounded number of entries).
    std::vector<InstrumentError> read_errors();
    // The same with the time-out `timeout` for each read (set back afterwards).
    std::vector<InstrumentError> read_errors(std::chrono::milliseconds timeout);
    // *OPC? sent with `prefix` in one message ("" for none), its "1" read
    // with the time-out `timeout`: the instrument answers once its work is
    // done. A VisaError for a time-out.
    void wait_until_done(std::chrono::milliseconds timeout, std::string_view prefix = "");
    // How long the work pending on the instrument may take (a measurement
    // with its averages, an acquisition): sized from its settings.
    virtual std::chrono::milliseconds work_timeout() { return session_->timeout(); }
    // A query answered by one number; CaptureRefusal when the reply is not
    // a number or is the instrument's "no value".
    double query_number(const std::string& query);

  protected:
    virtual std::string error_query() const { return ":SYSTem:ERRor?"; }

  private:
    std::shared_ptr<visa::Session> session_;
    config::InstrumentKind kind_;
};

// The interface of `kind` over `session`.
std::unique_ptr<Instrument> make_instrument(std::shared_ptr<visa::Session> session,
                                            config::InstrumentKind kind);

// The value of a reply, without a command header a unit with headers on puts before it.
std::string_view reply_value(std::string_view reply);

}  // namespace kesta::instruments
