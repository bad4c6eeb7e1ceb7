#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kesta::host {

// Native file dialogs on the station's own desktop (zenity child processes
// started with an argument vector) and the openers of files and reports.
// All of them block until the user answers: call them through offload.

struct DialogCommand {
    std::vector<std::string> argv;
    std::string default_extension;  // appended to a chosen name without it
};

// The command of the open dialog for a file type ("csv", "s2p", "project",
// anything else means "bin").
DialogCommand file_dialog_command(const std::string& file_type);
DialogCommand folder_dialog_command(const std::string& title);
DialogCommand save_dialog_command(const std::string& report_format,
                                  const std::string& default_filename, bool allow_both_formats);

// Whether a dialog can be shown at all: a display is set and zenity is
// installed. Without one the operator is told to type the path instead.
bool file_dialogs_available();

// The chosen path, or "" when cancelled, on any fault, and at once when
// DISPLAY is not set.
std::string browse_for_file(const std::string& file_type);
std::string browse_for_folder(const std::string& title);
// Absent when cancelled or on any fault (this one tries even without DISPLAY).
std::optional<std::string> browse_for_save_file(const std::string& report_format,
                                                const std::string& default_filename,
                                                bool allow_both_formats);

// The first of the usual browsers that is installed and answers "--version"
// with status 0 within 5 s; else "xdg-open".
std::string get_linux_browser();
// Starts a viewer for the path, detached; HTML files go to the browser.
bool open_file_in_linux(const std::string& path);

}  // namespace kesta::host
