/*
 * Moves the absolute file paths stored in an imported project's JSON files onto the folder the
 * project will finally live in. Export writes the source folder into the marker, and import reads
 * it back and passes it on as the origin. One Rebaser then serves both the offline data and the
 * trial cache, so its count and its list of outside paths cover the two together. The walkers
 * report whether a value changed, and a file is written back only then.
 */
#include "host/path_rebase.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "host/project_transfer.hpp"
#include "util/json_file.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::host {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr const char* ORIGIN_KEY = "exported_from";

// Either separator: a project exported on another system keeps its own.
std::string forward_slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Expects forward slashes already: "C:/data" is absolute, while "C:data" and "C:\data" are not.
bool is_absolute_text(std::string_view path) {
    return path.starts_with('/') || (path.size() > 2 && path[1] == ':' && path[2] == '/');
}

class Rebaser {
  public:
    Rebaser(const fs::path& staged, const std::string& origin, const fs::path& project_dir)
        : staged_(staged), project_dir_(project_dir), origin_(forward_slashes(origin)) {
        // relative_to_origin adds its own slash, so one left here would make "/a/project//" the
        // prefix and match nothing.
        while (origin_.size() > 1 && origin_.ends_with('/'))
            origin_.pop_back();
    }

    // The path in the imported project, or the path as it was.
    std::string rebase(const std::string& text) {
        // The trimmed, slash-converted copy is for matching only; a path that is not moved goes
        // back exactly as it came, so callers can detect a change by comparing strings.
        const std::string path = forward_slashes(std::string(util::trim(text)));
        if (path.empty() || !is_absolute_text(path)) return text;
        if (auto inside = relative_to_origin(path)) return moved(*inside);
        if (auto inside = relative_to_a_project(path)) return moved(*inside);
        // Compared as originally written, so two spellings of one path are listed separately.
        if (std::find(outside_.begin(), outside_.end(), text) == outside_.end())
            outside_.push_back(text);
        return text;
    }

    RebasedPaths result() const { return {rebased_, outside_}; }

  private:
    std::optional<std::string> relative_to_origin(const std::string& path) const {
        // The added slash keeps origin "/a/project" from claiming "/a/project2/x.csv". An empty
        // origin must stop here, or every path starting with a slash would match.
        if (origin_.empty() || !path.starts_with(origin_ + "/")) return std::nullopt;
        return path.substr(origin_.size() + 1);
    }

    // "<anything>/project/waveform/..." whose file came along in the copy.
    std::optional<std::string> relative_to_a_project(const std::string& path) const {
        // Tries the last "/project/" first, then earlier ones: "/a/project/waveform/project/b.csv"
        // first yields "b.csv", which is rejected, then "waveform/project/b.csv". At position 0
        // the search must end, because at - 1 would wrap round to npos and start again from the
        // end.
        for (std::size_t at = path.rfind("/project/"); at != std::string::npos;
             at = at == 0 ? std::string::npos : path.rfind("/project/", at - 1)) {
            // 9 is the length of "/project/".
            const std::string rest = path.substr(at + 9);
            const bool known = rest.starts_with("waveform/") || rest.starts_with("report/") ||
                               rest.starts_with("config/");
            std::error_code ec;
            // The existence check looks in the staged copy, since the path itself names a place on
            // the exporting station.
            if (known && fs::exists(staged_ / rest, ec)) return rest;
        }
        return std::nullopt;
    }

    std::string moved(const std::string& inside) {
        // Counts each path mapped, even if the result equals the old text, so the total can be
        // above zero with no file rewritten.
        ++rebased_;
        return (project_dir_ / inside).generic_string();
    }

    fs::path staged_;
    fs::path project_dir_;
    std::string origin_;
    std::size_t rebased_ = 0;
    std::vector<std::string> outside_;
};

// A droop value holds its three paths joined by ';'.
std::string rebase_list(Rebaser& rebaser, const std::string& value) {
    std::string out;
    bool first = true;
    for (const std::string_view part : util::split(value, ';')) {
        if (!first) out += ';';
        first = false;
        out += rebaser.rebase(std::string(part));
    }
    return out;
}

// Expects an object of objects whose string values are path lists; values of another shape are
// skipped and stay in the file.
bool rebase_offline_data(Json& data, Rebaser& rebaser) {
    bool changed = false;
    if (!data.is_object()) return false;
    for (auto& [pair, paths] : data.items()) {
        if (!paths.is_object()) continue;
        for (auto& [key, value] : paths.items()) {
            if (!value.is_string()) continue;
            std::string moved = rebase_list(rebaser, value.get<std::string>());
            if (moved != value.get<std::string>()) {
                value = std::move(moved);
                changed = true;
            }
        }
    }
    return changed;
}

bool rebase_text(Json& value, Rebaser& rebaser) {
    if (!value.is_string()) return false;
    std::string moved = rebaser.rebase(value.get<std::string>());
    if (moved == value.get<std::string>()) return false;
    value = std::move(moved);
    return true;
}

bool rebase_trials(Json& cache, Rebaser& rebaser) {
    bool changed = false;
    if (!cache.is_object() || !cache.contains("cached_results")) return false;
    for (auto& [id, entry] : cache["cached_results"].items()) {
        if (!entry.is_object() || !entry.contains("test_results")) continue;
        for (auto& trial : entry["test_results"]) {
            if (!trial.is_object()) continue;
            // rebase_text stands left of the || so that it always runs; with changed first, the
            // paths after the first change would be skipped.
            if (trial.contains("source_files") && trial["source_files"].is_array())
                for (auto& file : trial["source_files"])
                    if (file.is_object() && file.contains("path"))
                        changed = rebase_text(file["path"], rebaser) || changed;
            if (trial.contains("result_images") && trial["result_images"].is_object())
                for (auto& [key, path] : trial["result_images"].items())
                    changed = rebase_text(path, rebaser) || changed;
        }
    }
    return changed;
}

}  // namespace

void note_export_origin(const fs::path& exported_project, const fs::path& source_project) {
    const fs::path marker = exported_project / PROJECT_MARKER_NAME;
    try {
        // Starting from the marker's present content keeps its other keys; a missing or non-object
        // marker begins as an empty object.
        Json content = util::read_json_file(marker).value_or(Json::object());
        if (!content.is_object()) content = Json::object();
        // Made absolute and normalised as text, because the importing station cannot resolve a
        // relative folder or know the exporter's working directory.
        content[ORIGIN_KEY] = fs::absolute(source_project).lexically_normal().generic_string();
        util::write_json_file(marker, content);
    } catch (const std::exception& e) {
        util::warning("[工程导出] 无法记录导出来源:", e.what());
    }
}

std::string export_origin(const fs::path& marker) {
    const auto content = util::read_json_file(marker);
    // The empty result switches off the origin match in Rebaser, leaving only the search for a
    // folder named project.
    if (!content || !content->is_object()) return "";
    const auto it = content->find(ORIGIN_KEY);
    return it != content->end() && it->is_string() ? it->get<std::string>() : "";
}

RebasedPaths rebase_imported_paths(const fs::path& staged, const std::string& origin,
                                   const fs::path& project_dir) {
    // Files are read and written under staged, but the new paths name project_dir, so they become
    // valid once the copy stands there.
    Rebaser rebaser(staged, origin, project_dir);
    const fs::path offline = staged / "config" / "offline.json";
    if (auto data = util::read_json_file(offline); data && rebase_offline_data(*data, rebaser))
        util::write_json_file(offline, *data);
    const fs::path cache = staged / "config" / "test_results_cache.json";
    // The offline file may already be rewritten when this write throws, so the staged copy can be
    // left half converted.
    if (auto data = util::read_json_file(cache); data && rebase_trials(*data, rebaser))
        util::write_text_file_atomic(cache, util::dump_json(*data, 2));
    const RebasedPaths result = rebaser.result();
    util::info("[工程导入] 已改写工程内的文件路径:", result.rebased,
               "个, 工程外的路径:", result.outside.size(), "个");
    return result;
}

}  // namespace kesta::host
