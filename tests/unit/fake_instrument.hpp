#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "instruments/visa/session.hpp"
#include "instruments/visa/visa_error.hpp"

namespace kesta::testing {

// An instrument session for unit tests. It keeps its settings as a real
// instrument does: "HEADER value" sets HEADER, "HEADER?" answers it. A
// command may instead have scripted replies, given in order (the last one
// repeats), which come first. A read with nothing to answer times out, as a
// silent instrument does. Hooks change what it stores and answers; blocks
// for raw reads are queued. Its error queue answers :SYSTem:ERRor? (with
// or without STRing) until it is empty, then 0. Every write is recorded.
class FakeInstrument : public instruments::visa::Session {
  public:
    struct Reply {
        std::string bytes;
        std::optional<instruments::visa::VisaErrorCode> fault;
    };
    static Reply text(std::string t) { return {std::move(t) + "\n", std::nullopt}; }
    static Reply raw(std::string bytes) { return {std::move(bytes), std::nullopt}; }
    static Reply fails(instruments::visa::VisaErrorCode code) { return {"", code}; }

    // The value stored for a setting (an instrument rounding to its steps).
    using Store = std::function<std::string(const std::string& header, const std::string& value)>;
    // A reply that overrides the stored one; absent: answer as usual.
    using Answer = std::function<std::optional<std::string>(const std::string& query)>;

    FakeInstrument() : Session("FAKE::INSTR") {}

    void answer(const std::string& command, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_[command] = std::deque<Reply>(replies.begin(), replies.end());
    }
    void set(const std::string& header, std::string value) {
        std::lock_guard lock(mutex_);
        settings_[header] = std::move(value);
    }
    std::optional<std::string> get(const std::string& header) const {
        std::lock_guard lock(mutex_);
        const auto it = settings_.find(header);
        if (it == settings_.end()) return std::nullopt;
        return it->second;
    }
    void on_store(Store store) {
        std::lock_guard lock(mutex_);
        store_ = std::move(store);
    }
    void on_query(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void queue_block(std::string bytes) {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(bytes));
    }
    // An entry of the error queue, as the instrument sends it: -113,"Undefined header".
    void push_error(std::string entry) {
        std::lock_guard lock(mutex_);
        errors_.push_back(std::move(entry));
    }
    // The entry the queue takes whenever `command` is written (a command the unit refuses).
    void refuse(const std::string& command, std::string entry) {
        std::lock_guard lock(mutex_);
        refused_[command] = std::move(entry);
    }
    // Everything written but the error queue reads the station makes after each command.
    std::vector<std::string> written() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& w : written_)
            if (!is_error_query(w)) out.push_back(w);
        return out;
    }
    int error_reads() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(written_.begin(), written_.end(), is_error_query));
    }
    // Writes that set something (queries left out).
    std::vector<std::string> settings_written() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& w : written_) {
            if (w.find('?') == std::string::npos) out.push_back(w);
        }
        return out;
    }
    static bool is_error_query(const std::string& command) {
        return command.rfind(":SYSTem:ERRor?", 0) == 0;
    }
    int queries_of(const std::string& query) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& w : written_)
            n += w == query;
        return n;
    }

    // How often the station brought the session back in step.
    int resyncs() const {
        std::lock_guard lock(mutex_);
        return resyncs_;
    }
    // The instrument closes the connection (it restarted).
    void close_connection() {
        std::lock_guard lock(mutex_);
        connection_closed_ = true;
    }

  protected:
    void do_close() override {}
    void do_cancel() override {}
    void do_resync(std::chrono::milliseconds) override {
        std::lock_guard lock(mutex_);
        ++resyncs_;
    }
    bool do_connection_closed() override {
        std::lock_guard lock(mutex_);
        return connection_closed_;
    }
    void do_write(const std::string& bytes) override {
        std::lock_guard lock(mutex_);
        std::string command = bytes;
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        written_.push_back(command);
        last_ = command;
        if (const auto r = refused_.find(command); r != refused_.end())
            errors_.push_back(r->second);
        const auto blank = command.find(' ');
        if (command.find('?') == std::string::npos && blank != std::string::npos) {
            const std::string header = command.substr(0, blank);
            const std::string value = command.substr(blank + 1);
            settings_[header] = store_ ? store_(header, value) : value;
        }
    }
    std::string do_read() override {
        std::lock_guard lock(mutex_);
        if (auto reply = scripted()) {
            if (!reply->empty() && reply->back() == '\n') reply->pop_back();
            return *reply;
        }
        if (answer_) {
            if (auto reply = answer_(last_)) return *reply;
        }
        if (is_error_query(last_)) {
            if (errors_.empty()) return "0,\"No error\"";
            std::string entry = errors_.front();
            errors_.pop_front();
            return entry;
        }
        if (!last_.empty() && last_.back() == '?') {
            const auto it = settings_.find(last_.substr(0, last_.size() - 1));
            if (it != settings_.end()) return it->second;
        }
        throw instruments::visa::VisaError(instruments::visa::VisaErrorCode::timeout,
                                           "timed out after " + last_);
    }
    void do_read_raw(std::vector<std::uint8_t>& reply) override {
        std::lock_guard lock(mutex_);
        std::string bytes;
        if (auto reply = scripted()) {
            bytes = std::move(*reply);
        } else if (!blocks_.empty()) {
            bytes = std::move(blocks_.front());
            blocks_.pop_front();
        } else {
            throw instruments::visa::VisaError(instruments::visa::VisaErrorCode::timeout,
                                               "no block after " + last_);
        }
        reply.assign(bytes.begin(), bytes.end());
    }

  private:
    // The next scripted reply to the last command, if it has any.
    std::optional<std::string> scripted() {
        auto it = replies_.find(last_);
        if (it == replies_.end() || it->second.empty()) return std::nullopt;
        Reply reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        if (reply.fault) {
            throw instruments::visa::VisaError(*reply.fault, "fault after " + last_);
        }
        return std::move(reply.bytes);
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> replies_;
    std::map<std::string, std::string> settings_;
    Store store_;
    Answer answer_;
    std::deque<std::string> blocks_;
    std::deque<std::string> errors_;
    std::map<std::string, std::string> refused_;
    std::vector<std::string> written_;
    std::string last_;
    int resyncs_ = 0;
    bool connection_closed_ = false;
};

// A definite-length block of 16-bit little-endian codes, with a line end.
inline std::string word_block(const std::vector<std::int16_t>& codes) {
    std::string data;
    for (std::int16_t code : codes) {
        const auto c = static_cast<std::uint16_t>(code);
        data += static_cast<char>(c & 0xFF);
        data += static_cast<char>(c >> 8);
    }
    const std::string length = std::to_string(data.size());
    return "#" + std::to_string(length.size()) + length + data + "\n";
}

}  // namespace kesta::testing
