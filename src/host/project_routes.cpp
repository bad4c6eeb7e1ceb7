/*
 * Serves the export, import and reset of a project over HTTP. A request handler passes the trimmed
 * path to a logic coroutine, which settles the folder or project file, runs the slow file work on
 * workers and turns the outcome into a status and message. Import and reset share one reload: a
 * staged folder is built off the loop, swapped in on the loop, and the caches are then read anew
 * from the new files. The project lock is asked when an import or reset request arrives and again
 * once the staged copy exists.
 */
#include "host/project_routes.hpp"

#include <exception>
#include <memory>

#include "config/constants.hpp"
#include "config/text_lookup.hpp"
#include "host/dialogs.hpp"
#include "host/path_rebase.hpp"
#include "host/project_files.hpp"
#include "host/project_transfer.hpp"
#include "util/logger.hpp"
#include "util/offload.hpp"
#include "util/text.hpp"

namespace kesta::host {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// A key without a text comes back in brackets, for example "[reset_project_success]", so an answer
// still says which message was meant.
std::string message(ProjectServices& services, const std::string& key,
                    util::Json parameters = util::Json::object()) {
    config::TextLookupOptions options;
    options.language = services.store->get_language();
    options.parameters = std::move(parameters);
    static const util::Json no_texts = util::Json::object();
    // Both branches name a lasting object of the same type, so the reference binds without copying
    // the texts.
    const util::Json& texts = services.texts ? services.texts() : no_texts;
    return config::text_or(config::get_text(texts, {"messages", key}, options), "[" + key + "]");
}

util::Json answer(const std::string& status, const std::string& text) {
    return {{"status", status}, {"message", text}};
}

// Rethrowing is the way to get at the text behind an exception_ptr, and it works after the
// original catch block has ended. Anything not derived from std::exception carries no text to
// read.
std::string what_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

bool no_dialogs(const ProjectServices& services) {
    return services.dialogs_available && !services.dialogs_available();
}

namespace {

// The extra flag lets a client tell this case from other errors without comparing message texts,
// which change with the language.
util::Json dialog_unavailable(ProjectServices& services) {
    util::Json out = answer("error", message(services, "project_dialog_unavailable"));
    out["dialog_unavailable"] = true;
    return out;
}

// The project file a typed import path names: the file itself, else the
// one in the folder or in the folder's "project" (what an export writes).
fs::path typed_marker(const fs::path& typed) {
    std::error_code ec;
    // A path that does not exist is no directory either, so it is returned unchanged and the later
    // marker check judges it.
    if (!fs::is_directory(typed, ec)) return typed;
    // For /a/b the marker directly in /a/b wins over the one in /a/b/project.
    for (const fs::path& candidate :
         {typed / PROJECT_MARKER_NAME, typed / "project" / PROJECT_MARKER_NAME}) {
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    // With no marker found, the direct candidate is still returned, so the error logged later
    // names a file and not just the folder.
    return typed / PROJECT_MARKER_NAME;
}

}  // namespace

// `services` is held by reference across every suspension, so the caller must keep it alive until
// the coroutine ends; `typed` is a copy of its own.
awaitable<util::Json> export_project_logic(ProjectServices& services, std::string typed) {
    std::string chosen = typed;
    if (!typed.empty() && !fs::path(typed).is_absolute())
        co_return answer("error", message(services, "project_path_not_absolute"));
    if (typed.empty()) {
        if (no_dialogs(services)) co_return dialog_unavailable(services);
        // The dialog blocks until the user answers, so it runs on a worker with its own copy of
        // the callback, and the loop goes on serving.
        auto choose = [dialog = services.choose_folder] { return dialog("选择导出目录"); };
        chosen = co_await util::offload(std::move(choose));
    }
    if (chosen.empty())
        co_return answer("error", message(services, "export_project_no_folder_selected"));

    const fs::path project = services.store->project_dir();
    std::error_code ec;
    if (!fs::is_directory(project, ec)) {
        util::error("[工程导出] 源目录不存在:", project.string());
        co_return answer("error", "源目录不存在: " + project.string());
    }
    // The export deletes an existing "project" folder in its target before copying. With the
    // project at /opt/k/project, choosing /opt/k would make the target the live project itself, so
    // overlapping folders are refused before any file work.
    auto conflict = export_target_conflict(project, chosen, services.store->get_language());
    if (conflict) {
        util::error("[工程导出] 导出目录无效:", *conflict);
        co_return answer("error",
                         message(services, "export_project_failed", {{"error", *conflict}}));
    }

    std::exception_ptr failure;
    try {
        // The order matters: the tree export first removes an earlier <target>/project, so the
        // origin is noted only when the new tree stands. The import asks for that origin to rebase
        // paths.
        auto copy = [project, target = fs::path(chosen)] {
            export_project_tree(project, target);
            note_export_origin(target / "project", project);
        };
        co_await util::offload(std::move(copy));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string error = what_of(failure);
        util::error("[工程导出] 导出失败:", error);
        co_return answer("error", message(services, "export_project_failed", {{"error", error}}));
    }
    util::info("[工程导出] 工程已导出到:", (fs::path(chosen) / "project").string());
    co_return answer("success", message(services, "export_project_success"));
}

awaitable<util::Json> import_project_logic(ProjectServices& services, std::string typed) {
    std::string chosen;
    if (!typed.empty()) {
        if (!fs::path(typed).is_absolute())
            co_return answer("error", message(services, "project_path_not_absolute"));
        // Looking for the marker touches the disk, which may be slow or removable, so this runs on
        // a worker too.
        auto find = [typed] { return typed_marker(typed).string(); };
        chosen = co_await util::offload(std::move(find));
    } else {
        if (no_dialogs(services)) co_return dialog_unavailable(services);
        auto choose = [dialog = services.choose_project_file] { return dialog(); };
        chosen = co_await util::offload(std::move(choose));
    }
    if (chosen.empty())
        co_return answer("error", message(services, "import_project_no_file_selected"));

    auto read = [marker = fs::path(chosen)] {
        return check_project_marker(marker, std::string(config::VERSION));
    };
    const MarkerCheck check = co_await util::offload(std::move(read));
    // Every outcome but ok ends the import here, while the check has only read files and the
    // current project is untouched.
    switch (check.outcome) {
        case MarkerCheck::Outcome::invalid_file:
            util::error("[工程导入] 工程文件无效:", chosen);
            co_return answer("error", message(services, "import_project_invalid_file"));
        // Versions must be identical as text: a marker with "2.1" does not match a program at
        // "2.1.0". A marker without a version arrives here with an empty one.
        case MarkerCheck::Outcome::version_mismatch:
            util::error("[工程导入] 工程版本不一致:", check.version, config::VERSION);
            co_return answer("error", message(services, "import_project_version_mismatch",
                                              {{"project_version", check.version},
                                               {"program_version", config::VERSION}}));
        case MarkerCheck::Outcome::source_missing:
            util::error("[工程导入] 源目录不存在:", check.folder.string());
            co_return answer("error", "源目录不存在: " + check.folder.string());
        // A file is listed only when it is neither in the folder's "config" nor directly in the
        // folder, so the older flat layout passes as well.
        case MarkerCheck::Outcome::missing_files: {
            std::string names;
            for (const auto& name : check.missing_files)
                names += (names.empty() ? "" : ", ") + name;
            util::error("[工程导入] 工程缺少文件:", names);
            co_return answer("error", message(services, "import_project_missing_files",
                                              {{"missing_files", names}}));
        }
        case MarkerCheck::Outcome::ok:
            break;
    }

    // Paths into the exported project move onto the imported one.
    auto rebased = std::make_shared<RebasedPaths>();
    // This runs on a worker against the staged copy, but rebases onto the final project path,
    // where the swap will put that copy. The shared pointer brings the result back here, since the
    // function itself is moved into the reload.
    auto rebase = [rebased, origin = export_origin(chosen),
                   project = fs::absolute(services.store->project_dir())](const fs::path& staged) {
        *rebased = rebase_imported_paths(staged, origin, project);
    };
    std::exception_ptr failure;
    try {
        const fs::path folder = check.folder;
        co_await reload_project(services, folder, false, std::move(rebase));
        // This has to follow the reload, because it fills project/config in place and only then is
        // that the imported project. run.json and device.json are not among the required files, so
        // an import can lack them.
        auto defaults = [base = services.store->base_dir()] {
            ensure_default_config_files_from_resources(base);
        };
        co_await util::offload(std::move(defaults));
    } catch (const BadRequest&) {
        // This handler must stay ahead of the catch-all, which would turn the refusal of a locked
        // project into an ordinary import error.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string error = what_of(failure);
        util::error("[工程导入] 导入失败:", error);
        co_return answer("error", message(services, "import_project_failed", {{"error", error}}));
    }
    util::info("[工程导入] 工程已导入:", check.folder.string());
    util::Json done = answer("success", message(services, "import_project_success"));
    // Paths outside the project do not fail the import: the status stays "success" and the notice
    // is appended. Two paths /d/a.bin and /d/b.bin give the count "2" and the text "/d/a.bin,
    // /d/b.bin".
    if (!rebased->outside.empty()) {
        std::string paths;
        for (const auto& path : rebased->outside)
            paths += (paths.empty() ? "" : ", ") + path;
        util::warning("[工程导入] 工程外的文件路径保持不变:", paths);
        done["message"] =
            done["message"].get<std::string>() + " " +
            message(services, "import_paths_outside",
                    {{"count", std::to_string(rebased->outside.size())}, {"paths", paths}});
        done["paths_outside"] = rebased->outside;
    }
    co_return done;
}

awaitable<util::Json> reset_project_logic(ProjectServices& services) {
    std::exception_ptr failure;
    try {
        // A relative resource folder is resolved against the base directory when the staged
        // project is built. A reset takes just the default configuration files from it, so reports
        // and waveforms start empty.
        const fs::path resources(config::RESOURCES_DIR);
        co_await reload_project(services, resources, true);
    } catch (const BadRequest&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string error = what_of(failure);
        util::error("[工程重置] 重置失败:", error);
        co_return answer("error", message(services, "reset_project_failed", {{"error", error}}));
    }
    util::info("[工程重置] 工程已恢复为默认设置");
    co_return answer("success", message(services, "reset_project_success"));
}

// `source` is read again in the closing log line, after several suspensions, so the caller must
// keep the path alive until this coroutine ends.
awaitable<void> reload_project(ProjectServices& services, const fs::path& source, bool is_reset,
                               std::function<void(const fs::path& staged)> finish) {
    config::ConfigStore& store = *services.store;
    // Read before the swap: afterwards the configuration on disk is that of the new project.
    const std::string language = store.get_language();
    const fs::path base = store.base_dir();

    // The language goes into the staged configuration, so that a project
    // swapped in is complete even if nothing after the swap runs.
    auto build = [base, source, is_reset, language, finish = std::move(finish)] {
        // Capturing by reference is enough, as build_staged_project calls this before it returns,
        // while the enclosing closure still holds both values.
        auto complete = [&language, &finish](const fs::path& staged) {
            // `finish` goes first, so the language is written into the configuration as `finish`
            // left it and is not overwritten by it.
            if (finish) finish(staged);
            const fs::path file = staged / "config" / "config.json";
            auto config = util::read_json_file(file);
            if (!config || !config->is_object()) return;
            (*config)["language"] = language;
            util::write_json_file(file, *config);
        };
        return build_staged_project(base, source, is_reset, complete);
    };
    // If the build throws, it has already removed its own staging folder, so nothing needs
    // cleaning up here.
    const fs::path staged = co_await util::offload(std::move(build));
    // A test may have started while the copy was made: it keeps its project.
    if (services.project_lock && !services.project_lock().empty()) {
        co_await remove_off_loop(staged);
        refuse_if_project_locked(services.project_lock,
                                 [&](const std::string& key) { return message(services, key); });
    }

    // The swap and the cache reset run together on the loop, so no request
    // sees the new files through the old caches or writes old state into them.
    const fs::path aside = co_await swap_in_staged(base, staged);
    // A fault in storing the language is held until the end. The new project is already in place
    // by then, so the caches, the old tree and the reload callback must be dealt with before it is
    // rethrown.
    std::exception_ptr failure;

    store.clear_config_cache();
    store.clear_items_cache();
    try {
        util::Json config = store.load_config(false);
        config["language"] = language;
        store.save_config(std::move(config));
    } catch (...) {
        failure = std::current_exception();
    }
    // The caches follow the files now on disk whatever happened above.
    store.load_items(false);
    services.cache->reload();
    // Notifying comes after the cache reload, so that the list pushed is the new project's.
    services.cache->notify_test_results_updated();

    // After an exchange of names this is the staging path, now holding the old project; it is
    // empty when there was no project to set aside.
    co_await remove_off_loop(aside);
    if (services.on_project_reloaded) services.on_project_reloaded();
    if (failure) std::rethrow_exception(failure);
    util::info("[工程] 工程已重新加载:", is_reset ? "重置" : "导入", source.string());
}

awaitable<fs::path> swap_in_staged(const fs::path& base_dir, const fs::path& staged) {
    fs::path aside;
    std::exception_ptr failure;
    try {
        aside = swap_in_project(base_dir, staged);
    } catch (...) {
        failure = std::current_exception();
    }
    // co_await is not allowed inside a catch block, so the fault is stored and the staged copy
    // removed out here before rethrowing.
    if (failure) {
        co_await remove_off_loop(staged);
        std::rethrow_exception(failure);
    }
    co_return aside;
}

awaitable<void> remove_off_loop(const fs::path& dir) {
    if (dir.empty()) co_return;
    // A failed deletion is logged, not thrown, so leftovers on disk cannot turn a finished reload
    // into an error.
    auto remove = [dir] { remove_tree_quietly(dir); };
    co_await util::offload(std::move(remove));
}

void add_project_routes(Router& router, ProjectServices services) {
    if (!services.choose_folder) {
        services.choose_folder = browse_for_folder;
        // The availability check is defaulted only together with the folder dialog. A caller that
        // brings its own folder dialog without a check is taken to have dialogs available.
        if (!services.dialogs_available) services.dialogs_available = file_dialogs_available;
    }
    if (!services.choose_project_file)
        services.choose_project_file = [] { return browse_for_file("project"); };
    // Each handler shares ownership of the services, so the references the logic coroutines hold
    // stay valid as long as a handler exists.
    auto shared = std::make_shared<ProjectServices>(std::move(services));
    auto refuse_if_locked = [shared] {
        refuse_if_project_locked(shared->project_lock,
                                 [&](const std::string& key) { return message(*shared, key); });
    };

    // There is no lock check on export, since it copies the project out and does not replace it.
    router.add("POST", "/api/export_project", [shared](const Request& r) -> awaitable<Response> {
        const util::Json body = json_object_body(r, true);
        // A path of blanks alone trims to an empty one and therefore opens the dialog, just like a
        // missing path.
        std::string typed(util::trim(BodyFields(body).path("path")));
        co_return Response::json(co_await export_project_logic(*shared, std::move(typed)));
    });
    router.add(
        "POST", "/api/import_project",
        [shared, refuse_if_locked](const Request& r) -> awaitable<Response> {
            // Asked before the body is read, so a locked project is refused before a dialog opens
            // or any copying starts.
            refuse_if_locked();
            const util::Json body = json_object_body(r, true);
            std::string typed(util::trim(BodyFields(body).path("path")));
            co_return Response::json(co_await import_project_logic(*shared, std::move(typed)));
        });
    router.add("POST", "/api/reset_project",
               [shared, refuse_if_locked](const Request&) -> awaitable<Response> {
                   refuse_if_locked();
                   co_return Response::json(co_await reset_project_logic(*shared));
               });
}

}  // namespace kesta::host
