#pragma once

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

// An instrument that keeps its settings as a real one does: "HEADER value"
// sets HEADER, "HEADER?" answers it. A query of a setting it does not hold
// times out, as a silent instrument does. Hooks change what it stores and
// answers; blocks for raw reads are queued. Every write is recorded.
class FakeInstrument : public instruments::visa::Session {
  public:
    // The value stored for a setting (an instrument rounding to its steps).
    using Store = std::function<std::string(const std::string& header, const std::string& value)>;
    // A reply that overrides the stored one; absent: answer as usual.
    using Answer = std::function<std::optional<std::string>(const std::string& query)>;

    FakeInstrument() : Session("FAKE::INSTR") {}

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
    std::vector<std::string> written() const {
        std::lock_guard lock(mutex_);
        return written_;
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
    int queries_of(const std::string& query) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& w : written_)
            n += w == query;
        return n;
    }

  protected:
    void do_close() override {}
    void do_cancel() override {}
    void do_write(const std::string& bytes) override {
        std::lock_guard lock(mutex_);
        std::string command = bytes;
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        written_.push_back(command);
        last_ = command;
        const auto blank = command.find(' ');
        if (command.find('?') == std::string::npos && blank != std::string::npos) {
            const std::string header = command.substr(0, blank);
            const std::string value = command.substr(blank + 1);
            settings_[header] = store_ ? store_(header, value) : value;
        }
    }
    std::string do_read() override {
        std::lock_guard lock(mutex_);
        if (answer_) {
            if (auto reply = answer_(last_)) return *reply;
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
        if (blocks_.empty()) {
            throw instruments::visa::VisaError(instruments::visa::VisaErrorCode::timeout,
                                               "no block after " + last_);
        }
        const std::string bytes = blocks_.front();
        blocks_.pop_front();
        reply.assign(bytes.begin(), bytes.end());
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> settings_;
    Store store_;
    Answer answer_;
    std::deque<std::string> blocks_;
    std::vector<std::string> written_;
    std::string last_;
};

}  // namespace kesta::testing
