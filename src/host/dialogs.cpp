/*
 * Shows native file dialogs by running zenity as a child process and reading the path it prints,
 * and opens files in a viewer. Builders turn the wanted file type or report format into an
 * argument list; the browse functions hand it to one runner, which waits for the child and trims
 * its output. An empty path stands for a cancel, a timeout or a failed start alike, and the save
 * variant turns it into nullopt. The browse calls block, so they belong off an event loop.
 */
#include "host/dialogs.hpp"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "util/child_process.hpp"
#include "util/logger.hpp"

namespace kesta::host {

namespace {

using Filter = std::pair<std::string, std::string>;  // name, pattern

void add_filters(std::vector<std::string>& argv, const std::vector<Filter>& filters) {
    // Zenity takes name and pattern in one argument, parted by a bar, as in "CSV文件 | *.csv".
    for (const auto& [name, pattern] : filters)
        argv.push_back("--file-filter=" + name + " | " + pattern);
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size is tested first because the subtraction is unsigned and would wrap for an `s`
    // shorter than `tail`.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool display_missing() {
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as missing too.
    return display == nullptr || *display == '\0';
}

// zenity needs no session bus for GSettings or the accessibility bridge.
const util::ChildOptions& dialog_options() {
    // Built on the first call and shared by later ones; the language makes this initialisation
    // thread safe. The hour leaves time to choose, yet bounds how long a forgotten dialog holds
    // its caller.
    static const util::ChildOptions options = [] {
        auto o = util::ChildOptions::within(std::chrono::hours(1));
        o.environment = {{"GSETTINGS_BACKEND", "memory"}, {"NO_AT_BRIDGE", "1"}};
        return o;
    }();
    return options;
}

// "" on cancel or fault.
std::string run_dialog(const DialogCommand& command) {
    auto result = util::run_child(command.argv, dialog_options());
    if (!result.started) {
        util::error("无法启动文件对话框 (zenity)");
        return "";
    }
    // Zenity exits with a non-zero status on a cancel, so this is an ordinary outcome and is not
    // logged.
    if (result.timed_out || result.exit_status != 0) return "";
    std::string path = result.output;
    // Zenity ends the path with a newline, which would otherwise become part of the file name.
    // Trailing spaces are kept.
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
        path.pop_back();
    return path;
}

}  // namespace

bool file_dialogs_available() {
    return !display_missing() && util::find_on_path("zenity").has_value();
}

DialogCommand file_dialog_command(const std::string& file_type) {
    std::vector<Filter> filters;
    if (file_type == "csv")
        filters = {{"CSV文件", "*.csv"}};
    else if (file_type == "s2p")
        filters = {{"S2P文件", "*.s2p"}};
    else if (file_type == "project")
        filters = {{"工程文件", "*.project"}};
    else
        filters = {{"二进制文件", "*.bin"}};
    // Added last, so that the specific type stays first in the list.
    filters.push_back({"所有文件", "*.*"});
    DialogCommand command;
    command.argv = {
        "zenity", "--file-selection",
        std::string("--title=") + (file_type == "project" ? "选择工程文件" : "选择波形文件")};
    add_filters(command.argv, filters);
    return command;
}

DialogCommand folder_dialog_command(const std::string& title) {
    return {{"zenity", "--file-selection", "--directory", "--title=" + title}, ""};
}

DialogCommand save_dialog_command(const std::string& report_format,
                                  const std::string& default_filename, bool allow_both_formats) {
    std::vector<Filter> filters;
    std::string extension;
    // This flag outranks report_format, which is then not looked at; HTML leads the list and gives
    // the default extension.
    if (allow_both_formats) {
        filters = {{"HTML文件", "*.html"}, {"PDF文件", "*.pdf"}, {"所有文件", "*.*"}};
        extension = ".html";
    } else if (report_format == "html") {
        filters = {{"HTML文件", "*.html"}, {"所有文件", "*.*"}};
        extension = ".html";
    } else if (report_format == "pdf") {
        filters = {{"PDF文件", "*.pdf"}, {"所有文件", "*.*"}};
        extension = ".pdf";
    } else {
        filters = {{"所有文件", "*.*"}};
    }
    std::string name = default_filename;
    // "report" for a PDF becomes "report.pdf", while a name that already ends so is not extended
    // twice. A format without a known extension leaves the name as it is.
    if (!extension.empty() && !ends_with(name, extension)) name += extension;
    DialogCommand command;
    command.argv = {"zenity", "--file-selection", "--save", "--title=保存报告",
                    "--filename=" + name};
    add_filters(command.argv, filters);
    command.default_extension = extension;
    return command;
}

std::string browse_for_file(const std::string& file_type) {
    if (display_missing()) {
        util::warning("未设置 DISPLAY 环境变量, 无法打开文件选择对话框");
        return "";
    }
    return run_dialog(file_dialog_command(file_type));
}

std::string browse_for_folder(const std::string& title) {
    if (display_missing()) {
        util::warning("未设置 DISPLAY 环境变量, 无法打开文件夹选择对话框");
        return "";
    }
    return run_dialog(folder_dialog_command(title));
}

std::optional<std::string> browse_for_save_file(const std::string& report_format,
                                                const std::string& default_filename,
                                                bool allow_both_formats) {
    auto command = save_dialog_command(report_format, default_filename, allow_both_formats);
    std::string path = run_dialog(command);
    if (path.empty()) return std::nullopt;
    // Like a native save dialog: a name typed without an extension gets the default one.
    auto slash = path.find_last_of('/');
    // Only the last part of the path is searched for a dot, so one in a folder name does not
    // count: "/data/v1.2/report" still gets its extension.
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!command.default_extension.empty() && leaf.find('.') == std::string::npos)
        path += command.default_extension;
    util::info("选择的保存路径:", path);
    return path;
}

std::string get_linux_browser() {
    for (const char* name : {"firefox", "google-chrome", "chromium-browser", "chromium",
                             "google-chrome-stable", "brave-browser", "opera"}) {
        if (!util::find_on_path(name)) continue;
        // Being on the path does not prove that a browser starts, so it must also answer --version
        // within five seconds; otherwise the next name is tried.
        auto result = util::run_child({name, "--version"},
                                      util::ChildOptions::within(std::chrono::seconds(5)));
        if (result.started && !result.timed_out && result.exit_status == 0) return name;
    }
    return "xdg-open";
}

bool open_file_in_linux(const std::string& path) {
    bool html = ends_with(path, ".html") || ends_with(path, ".htm");
    std::string viewer = html ? get_linux_browser() : "xdg-open";
    if (util::start_detached({viewer, path})) return true;
    // The second try makes sense only after a browser failed; when xdg-open was the viewer, it
    // would repeat the same command.
    if (viewer != "xdg-open" && util::start_detached({"xdg-open", path})) return true;
    util::error("无法打开文件:", path);
    return false;
}

}  // namespace kesta::host
