/*
 * Wraps the do_ methods of a derived session in two checks that its public calls share. The busy_
 * flag admits one operation at a time, and in_step repairs the connection before an operation and
 * notes failures after which a late reply may come. The guard is taken before in_step, so the
 * repair and the operation run under one hold of the flag.
 */
#include "instruments/visa/session.hpp"

#include <algorithm>
#include <thread>

#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::visa {

class Session::BusyGuard {
  public:
    explicit BusyGuard(std::atomic<bool>& busy) : busy_(busy) {
        // The exchange tests and sets in one step, so two callers cannot both get in. On a throw
        // the destructor does not run, and the flag stays with its holder.
        if (busy_.exchange(true)) {
            throw VisaError(VisaErrorCode::busy, "session is busy with another operation");
        }
    }
    ~BusyGuard() { busy_ = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

  private:
    std::atomic<bool>& busy_;
};

template <typename F>
auto Session::in_step(F operation) {
    if (out_of_step_) {
        // If this throws, the flag stays set and the operation is not run.
        do_resync(std::min(timeout_, RESYNC_TIMEOUT));
        out_of_step_ = false;
    }
    try {
        return operation();
    } catch (const VisaError& e) {
        if (e.code() == VisaErrorCode::timeout || e.code() == VisaErrorCode::protocol_error)
            out_of_step_ = true;
        throw;
    }
}

void Session::write(std::string_view command) {
    BusyGuard guard(busy_);
    in_step([&] { do_write(std::string(command) + write_termination_); });
}

std::string Session::read() {
    BusyGuard guard(busy_);
    return in_step([&] { return do_read(); });
}

std::vector<std::uint8_t> Session::read_raw() {
    std::vector<std::uint8_t> reply;
    read_raw(reply);
    return reply;
}

void Session::read_raw(std::vector<std::uint8_t>& reply) {
    BusyGuard guard(busy_);
    in_step([&] { do_read_raw(reply); });
}

std::string Session::query(std::string_view command) {
    BusyGuard guard(busy_);
    return in_step([&] {
        // One guard covers both halves; the public write and read would find the session busy
        // here.
        do_write(std::string(command) + write_termination_);
        return do_read();
    });
}

void Session::resync(std::chrono::milliseconds timeout) {
    BusyGuard guard(busy_);
    out_of_step_ = true;
    do_resync(timeout);
    out_of_step_ = false;
}

bool Session::connection_closed() {
    if (busy_.exchange(true)) return false;
    bool closed = true;
    try {
        closed = do_connection_closed();
    } catch (const std::exception&) {
    }
    busy_ = false;
    return closed;
}

std::string Session::strip_termination(std::string reply) const {
    const std::string& term = read_termination_;
    if (!term.empty() && reply.ends_with(term)) {
        reply.resize(reply.size() - term.size());
        // Instruments that end replies with "\r\n" also take "\n"-ended commands.
        if (term == "\n" && reply.ends_with('\r')) reply.pop_back();
    }
    return reply;
}

void Session::close() {
    if (busy_.exchange(true)) {
        do_cancel();
        // The cancelled operation clears the flag as its guard unwinds; taking it keeps do_close
        // from running beside that operation.
        while (busy_.exchange(true))
            std::this_thread::yield();
    }
    do_close();
    busy_ = false;
}

}  // namespace kesta::instruments::visa
