#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace kesta::startup {

// A server child is started by the launcher; every other process (the
// standalone server, tools, tests) is a main process.
enum class ProcessKind { main_process, server_child };

// The background preparation's steps, run in this order; each throws on
// failure.
struct FacilityPreparers {
    std::function<void()> tabular, signal, plotting;
};

// CSV tables (nothing to load: the readers are our own code), FFT plans of
// the common lengths, the chart library's first stream.
FacilityPreparers default_preparers();

// Prepares the facilities only analyses need behind the server child's
// start, so neither its first request nor its first analysis waits for
// them. Flags: "tabular", "signal", "plotting", false until ready. Nothing
// waits for them; an analysis before they are set loads what it needs
// itself.
class AsyncImportManager {
  public:
    explicit AsyncImportManager(ProcessKind kind,
                                FacilityPreparers preparers = default_preparers());

    ProcessKind kind() const { return kind_; }

    // Starts the preparation on a thread of its own, which does not hold the
    // process at its end, and returns at once. Once per instance. A failed
    // step ends the preparation, leaving its flag and the later ones false;
    // a failed plotting step still sets "plotting".
    void start_async_imports();
    // False for an unknown name.
    bool is_import_complete(std::string_view status_name) const;
    // True once the preparation has ended (also by a failure) within the
    // time; false when it was never started or is still running.
    bool wait_until_prepared(std::chrono::milliseconds timeout) const;

    // The stages; each returns at once in the other kind of process. The
    // sync stages run the process's own foreground set-up and log its time;
    // the child's also starts the background preparation after it.
    void load_main_sync(const std::function<void()>& foreground);
    void load_main_async();
    void load_sub_sync(const std::function<void()>& foreground);
    void load_sub_async();

  private:
    struct State;
    ProcessKind kind_;
    FacilityPreparers preparers_;
    std::shared_ptr<State> state_;  // shared with the preparation's thread
};

// The one instance of the process; its kind is fixed by the first call.
AsyncImportManager& async_import_manager(ProcessKind kind = ProcessKind::main_process);

}  // namespace kesta::startup
