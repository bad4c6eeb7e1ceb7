/*
 * Replaces a real instrument session in tests and builds binary replies for it. A test loads
 * replies with answer(); a write then selects the command, and each read takes the next reply for
 * the command written last. One mutex guards the script and the records, so a test may look at
 * them while another thread uses the session.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instruments/visa/session.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::instruments::testing {

// A session that answers from a script: each command has its replies in
// order (the last one repeats); a read after a command without replies
// times out, as a silent instrument does. Every write is recorded.
class FakeSession : public visa::Session {
  public:
    // When fault is set, the read throws it and bytes is not used.
    struct Reply {
        std::string bytes;
        std::optional<visa::VisaErrorCode> fault;
    };
    // The line end added here is removed again by do_read but is still there for do_read_raw.
    static Reply text(std::string t) { return {std::move(t) + "\n", std::nullopt}; }
    static Reply raw(std::string bytes) { return {std::move(bytes), std::nullopt}; }
    static Reply fails(visa::VisaErrorCode code) { return {"", code}; }

    FakeSession() : Session("FAKE::INSTR") {}

    // Replaces what is left of an earlier script for the same command.
    void answer(const std::string& command, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_[command] = std::deque<Reply>(replies.begin(), replies.end());
    }
    std::vector<std::string> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // Counts reads that ended in an exception as well, so retries can be counted.
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  protected:
    void do_close() override {}
    void do_cancel() override {}
    void do_write(const std::string& bytes) override {
        std::lock_guard lock(mutex_);
        std::string command = bytes;
        // All trailing line ends go, so scripts and written() hold the bare command whatever
        // terminator the session adds.
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        written_.push_back(command);
        last_ = command;
    }
    std::string do_read() override {
        std::string bytes = next().bytes;
        // Only one "\n" is removed; a "\r" before it stays in the text.
        if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
        return bytes;
    }
    void do_read_raw(std::vector<std::uint8_t>& reply) override {
        const std::string bytes = next().bytes;
        reply.assign(bytes.begin(), bytes.end());
    }

  private:
    Reply next() {
        // The lock is taken here, so callers must not hold it: std::mutex is not recursive.
        std::lock_guard lock(mutex_);
        ++reads_;
        auto it = replies_.find(last_);
        if (it == replies_.end() || it->second.empty()) {
            throw visa::VisaError(visa::VisaErrorCode::timeout, "timed out after " + last_);
        }
        Reply reply = it->second.front();
        // The reply leaves the queue before its fault is thrown. With {fails(timeout), text("1")}
        // the first read throws and the second gives "1", as a retry test needs. The last reply
        // stays, so {A, B} reads as A, B, B.
        if (it->second.size() > 1) it->second.pop_front();
        if (reply.fault) throw visa::VisaError(*reply.fault, "fault after " + last_);
        return reply;
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> replies_;
    std::vector<std::string> written_;
    std::string last_;
    int reads_ = 0;
};

// A definite-length block of 16-bit little-endian codes, with a line end.
inline std::string word_block(const std::vector<std::uint16_t>& codes) {
    std::string data;
    for (std::uint16_t c : codes) {
        // Low byte first: 0x1234 becomes 0x34, 0x12.
        data += static_cast<char>(c & 0xFF);
        data += static_cast<char>(c >> 8);
    }
    // The header counts bytes, not codes: 2 codes give 4 bytes and "#14", 50 codes give 100 bytes
    // and "#3100".
    const std::string length = std::to_string(data.size());
    return "#" + std::to_string(length.size()) + length + data + "\n";
}

}  // namespace kesta::instruments::testing
