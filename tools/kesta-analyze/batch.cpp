/*
 * Shares the entries of a manifest out among threads and writes one JSON line per entry. Workers
 * draw entry indices from an atomic counter and build their lines independently; a mutex-guarded
 * buffer then holds a line that is ready early until the earlier ones are written. An unusable
 * manifest ends the run before a thread starts, while a refused or failed entry only fills its own
 * line. An exception that escapes a worker's loop is kept and rethrown once the threads have
 * joined.
 */
#include "kesta-analyze/batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "analysis/plot/chart.hpp"
#include "kesta-analyze/manifest.hpp"
#include "util/number_text.hpp"

namespace kesta::analyze {

namespace {

using Clock = std::chrono::steady_clock;

std::string result_line(const ManifestEntry& entry, const std::filesystem::path& image_dir,
                        bool draw_images) {
    // The id and pattern go in before the try block, so a line that ends up with an error still
    // says which entry it belongs to.
    util::Json line = util::Json::object();
    line["id"] = entry.id;
    line["pattern"] = entry.request.pattern;
    try {
        auto prepared = prepare(entry.request, image_dir, draw_images);
        if (const auto* refused = std::get_if<Refusal>(&prepared))
            line["error"] = refused->reason;
        else
            line["results"] = analysis::to_json(run(std::get<Job>(prepared)));
    } catch (const std::exception& e) {
        // The algorithms catch their own faults; this is memory or the like.
        line["error"] = std::string("analysis failed: ") + e.what();
    }
    return util::dump_json(line, -1);
}

// Lines arrive in any order and leave in the manifest's.
class OrderedLines {
  public:
    OrderedLines(std::size_t count, std::ostream& out, std::ostream* progress)
        : lines_(count), out_(out), progress_(progress), start_(Clock::now()) {}

    void put(std::size_t index, std::string line) {
        std::lock_guard lock(mutex_);
        lines_[index] = std::move(line);
        ++done_;
        for (; next_ < lines_.size() && lines_[next_]; ++next_) {
            out_ << *lines_[next_] << '\n' << std::flush;
            lines_[next_].reset();
        }
        show_progress();
    }

    void finish() {
        std::lock_guard lock(mutex_);
        if (progress_ && shown_) *progress_ << '\n' << std::flush;
    }

  private:
    // The caller must hold mutex_, because the counters are read and shown_ is changed here.
    void show_progress() {
        if (!progress_) return;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        const double rate = seconds > 0 ? done_ / seconds : 0;
        std::string text = "kesta-analyze: " + std::to_string(done_) + "/" +
                           std::to_string(lines_.size()) + " done";
        if (done_ == lines_.size()) text += " in " + util::format_fixed(seconds, 1) + " s";
        text += ", " + util::format_fixed(rate, 1) + "/s";
        // With 10 of 40 entries done in 5 s the rate is 2.0/s and 30 / 2 gives 15 s left.
        if (rate > 0 && done_ < lines_.size())
            text += ", " +
                    std::to_string(static_cast<long>(std::ceil((lines_.size() - done_) / rate))) +
                    " s left";
        // A carriage return does not erase, so a shorter text is padded with blanks to cover the
        // tail of a longer one.
        const std::size_t width = std::max(text.size(), shown_);
        text.resize(width, ' ');
        *progress_ << '\r' << text << std::flush;
        shown_ = width;
    }

    std::mutex mutex_;
    // A slot is empty both before its line arrives and after it was written; next_ tells the two
    // apart.
    std::vector<std::optional<std::string>> lines_;
    std::size_t next_ = 0, done_ = 0, shown_ = 0;
    std::ostream& out_;
    std::ostream* progress_;
    Clock::time_point start_;
};

}  // namespace

int run_batch(const BatchOptions& options, std::ostream& out, std::ostream& err,
              std::ostream* progress) {
    auto read = read_manifest(options.manifest);
    if (const auto* bad = std::get_if<ManifestError>(&read)) {
        err << "kesta-analyze: " << bad->reason << "\n";
        return 2;
    }
    const auto entries = std::move(std::get<std::vector<ManifestEntry>>(read));
    const auto folders = image_folder_names(entries);
    if (options.draw_images) analysis::plot::prepare_charts();

    OrderedLines lines(entries.size(), out, progress);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    // Each worker holds one capture at a time: memory stays at `jobs` captures.
    const auto work = [&] {
        try {
            // The atomic increment gives an index to one worker only. The counter may end above
            // the number of entries, which just stops the loop.
            for (std::size_t i; (i = next++) < entries.size();)
                lines.put(i, result_line(entries[i], options.image_dir / folders[i],
                                         options.draw_images));
        } catch (...) {
            // Out of memory while keeping a line: the run cannot be complete.
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    };
    // No more threads than entries, and at least one: 8 jobs for 3 entries give 3 workers. The
    // inner max keeps the upper bound at 1 for an empty manifest, since clamp needs its bounds in
    // order.
    const auto workers =
        std::clamp<std::size_t>(options.jobs, 1, std::max<std::size_t>(entries.size(), 1));
    std::vector<std::jthread> threads;
    // Counts from 1 because the calling thread is a worker too.
    for (std::size_t t = 1; t < workers; ++t)
        threads.emplace_back(work);
    work();
    // Destroying a jthread joins it, so the progress line is ended and failure is read without a
    // lock only after the workers are done.
    threads.clear();
    lines.finish();
    if (failure) std::rethrow_exception(failure);
    return 0;
}

}  // namespace kesta::analyze
