#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "instruments/instrument_timeouts.hpp"

namespace kesta::instruments::visa {

// Replies larger than these come from a runaway peer, not an instrument, and
// are refused as they arrive: a reply without a block header is text (the
// longest, an ASCII trace, holds some 10,000 points), a block is a record of
// tens of millions of samples.
inline constexpr std::size_t MAX_TEXT_REPLY_BYTES = 16u * 1024u * 1024u;
inline constexpr std::size_t MAX_BLOCK_REPLY_BYTES = 256u * 1024u * 1024u;

// One open instrument resource. Operations block the calling thread (for at
// most the time-out while the instrument is silent), so callers run them
// through util::offload. A session does one operation at a time: a second
// concurrent call fails as busy.
class Session {
  public:
    explicit Session(std::string resource_name) : resource_name_(std::move(resource_name)) {}
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Sends the command followed by the write termination.
    void write(std::string_view command);
    // One reply, without its read termination (a termination of "\n" also
    // takes a "\r" before it).
    std::string read();
    // One whole reply as bytes: a definite-length block is read to its
    // announced length whatever bytes it holds, an indefinite one ("#0") to
    // the end of the message.
    std::vector<std::uint8_t> read_raw();
    // The same into `reply`, whose memory is kept for the next read: a large
    // block read again and again is not allocated (and paged in) anew each time.
    void read_raw(std::vector<std::uint8_t>& reply);
    std::string query(std::string_view command);

    // A time-out means that nothing moved for that long: a large block may
    // take longer as long as it keeps coming.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    void set_read_termination(std::string term) { read_termination_ = std::move(term); }
    void set_write_termination(std::string term) { write_termination_ = std::move(term); }
    const std::string& read_termination() const { return read_termination_; }
    const std::string& write_termination() const { return write_termination_; }
    const std::string& resource_name() const { return resource_name_; }

    // Safe from any thread. An operation in flight is cancelled first and
    // the close waits for it to end.
    void close();
    // Safe from any thread: ends the operation in flight; the session is unusable after.
    void cancel() { do_cancel(); }

    // After a time-out, or a reply that does not fit what was asked, a
    // reply may still be on its way and would be taken for the next one:
    // the session is out of step, and its next operation first brings it
    // back in step (resync). A caller that finds a reply unfit says so.
    bool out_of_step() const { return out_of_step_; }
    void mark_out_of_step() { out_of_step_ = true; }
    // Back in step now: a device clear over VXI-11, a new connection on a
    // socket, each within `timeout`. A VisaError when the instrument does
    // not take it; the session stays out of step then.
    void resync(std::chrono::milliseconds timeout);
    // The instrument closed the connection (it restarted, its cable came
    // out): only a new session reaches it. False while an operation runs.
    bool connection_closed();

  protected:
    virtual void do_close() = 0;
    virtual void do_cancel() = 0;
    virtual void do_resync(std::chrono::milliseconds timeout) = 0;
    virtual bool do_connection_closed() = 0;
    virtual void do_write(const std::string& bytes) = 0;
    virtual std::string do_read() = 0;
    // Leaves the reply in `reply`, resized to it; the memory it already has is reused.
    virtual void do_read_raw(std::vector<std::uint8_t>& reply) = 0;

    // `reply` less its read termination.
    std::string strip_termination(std::string reply) const;

    std::chrono::milliseconds timeout_{2000};
    std::string read_termination_ = "\n";
    std::string write_termination_ = "\n";

  private:
    class BusyGuard;
    // Runs `operation` in step: resynchronised first when the last one left
    // the session out of step, marked out of step when it times out or
    // meets a reply it cannot frame.
    template <typename F>
    auto in_step(F operation);

    std::string resource_name_;
    std::atomic<bool> busy_{false};
    bool out_of_step_ = false;
};

// The session's time-out for the operations of one scope, set back afterwards.
class TimeoutFor {
  public:
    TimeoutFor(Session& session, std::chrono::milliseconds timeout)
        : session_(session), before_(session.timeout()) {
        session_.set_timeout(timeout);
    }
    ~TimeoutFor() { session_.set_timeout(before_); }
    TimeoutFor(const TimeoutFor&) = delete;
    TimeoutFor& operator=(const TimeoutFor&) = delete;

  private:
    Session& session_;
    std::chrono::milliseconds before_;
};

}  // namespace kesta::instruments::visa
