/*
 * Drives export, import and reset of a project without HTTP, on a small station laid out in a
 * temporary folder. The fixture writes the defaults and a project, opens the store and the result
 * cache on them, and supplies callbacks that answer in place of the dialogs; run() brings each
 * coroutine to its JSON answer. The tests then compare the files on disk with the store and cache
 * in memory and with the pushed results, as the three have to agree. The last test calls the
 * rebasing of paths directly.
 */
#include "host/project_routes.hpp"

#include <gtest/gtest.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "analysis/algorithm_processor.hpp"
#include "formats/kesta_bin.hpp"
#include "host/path_rebase.hpp"
#include "host/project_transfer.hpp"
#include "tests/unit/analysis/synthetic_clock.hpp"
#include "tests/unit/host/project_test_files.hpp"
#include "tests/unit/sequencer/station_fixture.hpp"
#include "tests/unit/test_dir.hpp"

namespace kesta::host {
namespace {

namespace fs = std::filesystem;
using util::Json;

Json result(const std::string& name, const std::string& value) {
    return {{"name", name}, {"status", "PASS"}, {"actual_value", value}, {"test_item", name}};
}

// An installation with the repository's texts, defaults in Resources and a
// project of the last session; the dialogs answer what the test chose.
struct ProjectLogic : ::testing::Test {
    // Declared first and so destroyed last, after cwd, store and cache, which refer to paths in
    // this folder.
    TempDir dir;
    fs::path base = dir.path() / "station";
    fs::path project = base / "project";
    // These three are optional so that SetUp() can build them after the files they work on have
    // been written.
    std::optional<ScopedCwd> cwd;
    std::optional<config::ConfigStore> store;
    std::optional<results::TestResultCache> cache;
    sequencer::testing::RecordingPush push;
    Json texts;
    std::string folder_answer, file_answer;
    std::vector<std::string> folder_titles;
    ProjectServices services;
    boost::asio::io_context loop;

    void SetUp() override {
        auto loaded = util::read_json_file(source_dir() / "Resources" / "ui_texts.json");
        // A failed assertion here leaves SetUp() at once, and the test body is then not run, so no
        // test meets an empty store or cache.
        ASSERT_TRUE(loaded) << "run with KESTA_SOURCE_DIR set to the repository";
        texts = std::move(*loaded);
        write(base / "Resources" / "config.json", R"({"language": "zh", "protocol": "IEEE"})");
        write(base / "Resources" / "items.json", "[]");
        write(base / "Resources" / "offline.json", R"({"A": {}, "B": {}, "C": {}, "D": {}})");
        for (const char* name : {"report_settings.json", "test_results_cache.json"})
            write(base / "Resources" / name, "{}");
        // The contents of these two defaults differ from the "{}" in the project, so a test can
        // tell whether a file came from Resources or from a project.
        write(base / "Resources" / "run.json", R"({"default": "run"})");
        write(base / "Resources" / "device.json", R"({"default": "device"})");

        write(project / "10GBASE-T.project", R"({"version": "00.01.01"})");
        write(project / "config" / "config.json",
              R"({"language": "zh", "protocol": "IEEE", "data_rate": "10Gbps"})");
        write(project / "config" / "items.json", R"([{"Id": 1, "Name": "jitter"}])");
        write(project / "config" / "offline.json", R"({"A": {"k": "a.bin"}})");
        for (const char* name : {"report_settings.json", "run.json", "device.json"})
            write(project / "config" / name, "{}");
        // Resources gets no such file, so the 7001 expected after a reset is the value carried
        // over from the old project.
        write(project / "config" / "ethernet_test_port.txt", "7001");
        write(project / "waveform" / "PAIR_A_TM_2_MASTER.bin", "capture");
        write(project / "report" / "Report.html", "<html>report</html>");

        // From here on relative paths resolve against the station's folder.
        cwd.emplace(base);
        store.emplace(base);
        results::CacheOptions options;
        options.file = project / "config" / "test_results_cache.json";
        options.image_dir = project / "report" / "data";
        cache.emplace(options);
        cache->set_push_endpoint(&push);
        cache->append_test_result(3, result("Jitter", "1.5 ps"));
        // Adding the result may have pushed an event; it is dropped so that a test counts only
        // those of its own operation.
        push.events.clear();

        services.store = &*store;
        services.cache = &*cache;
        // The callbacks read the fixture's members when they are called, so a test can set an
        // answer or replace the texts after SetUp(). An answer left empty stands for a cancelled
        // dialog.
        services.texts = [this]() -> const Json& { return texts; };
        services.choose_folder = [this](const std::string& title) {
            folder_titles.push_back(title);
            return folder_answer;
        };
        services.choose_project_file = [this] { return file_answer; };
    }

    // Starts the coroutine on the loop and runs the loop in slices of 5 ms until the future is
    // ready. restart() is needed in each round because an io_context that has run out of work
    // stays stopped, and run_for() would then return at once. get() throws again whatever the
    // coroutine threw.
    Json run(boost::asio::awaitable<Json> task) {
        auto done = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            loop.restart();
            loop.run_for(std::chrono::milliseconds(5));
        }
        return done.get();
    }

    std::string text(const std::string& key, const std::string& language = "zh") {
        return texts["messages"][key][language].get<std::string>();
    }

    // Lists what lies beside the project folder under a name that begins with "project.". The dot
    // keeps the project folder itself out, so an empty list means that an operation left no
    // working copy behind.
    std::vector<fs::path> beside_project() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(base))
            if (entry.path().filename().string().rfind("project.", 0) == 0)
                out.push_back(entry.path());
        return out;
    }
};

TEST_F(ProjectLogic, ExportThenImportBringsTheProjectBackKeepingTheLanguage) {
    folder_answer = (dir.path() / "usb").string();
    fs::create_directories(folder_answer);
    EXPECT_EQ(run(export_project_logic(services)),
              (Json{{"status", "success"}, {"message", text("export_project_success")}}));
    EXPECT_EQ(folder_titles, std::vector<std::string>{"选择导出目录"});
    // The export makes a folder named project inside the chosen one and does not fill the chosen
    // folder itself.
    const fs::path exported = dir.path() / "usb" / "project";
    EXPECT_EQ(read(exported / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");
    // The exported marker records where the project came from, as an absolute path with forward
    // slashes. An import needs this origin to tell which stored paths belonged to the project.
    EXPECT_EQ(export_origin(exported / "10GBASE-T.project"),
              fs::absolute(project).lexically_normal().generic_string());
    EXPECT_TRUE(util::read_json_file(exported / "config" / "test_results_cache.json")
                    ->at("cached_results")
                    .contains("3"));

    // The session goes on: the language changes, results and captures change.
    Json config = store->load_config();
    // Both settings are changed because they follow different rules: the import brings the
    // protocol back to "IEEE", while the language stays with the session at "en", which is also
    // the language of the answer.
    config["language"] = "en";
    config["protocol"] = "other";
    store->save_config(config);
    cache->clear_cache();
    cache->append_test_result(9, result("Droop", "2 %"));
    write(project / "waveform" / "PAIR_B_TM_1.bin", "later capture");
    // Cleared so that the single test_results_updated expected below comes from the import.
    push.events.clear();

    file_answer = (exported / "10GBASE-T.project").string();
    EXPECT_EQ(run(import_project_logic(services)),
              (Json{{"status", "success"}, {"message", text("import_project_success", "en")}}));
    EXPECT_FALSE(fs::exists(project / "waveform" / "PAIR_B_TM_1.bin"));
    EXPECT_EQ(read(project / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");
    EXPECT_NE(cache->get_test_result(3), nullptr);
    EXPECT_EQ(cache->get_test_result(9), nullptr);
    EXPECT_EQ(store->load_config()["protocol"], "IEEE");
    EXPECT_EQ(store->load_config()["language"], "en");
    // The kept language has to be in the file as well as in the store, or it would be lost when
    // the configuration is next read from disk.
    EXPECT_EQ(util::read_json_file(project / "config" / "config.json")->at("language"), "en");
    EXPECT_EQ(store->load_items(), Json::parse(R"([{"Id": 1, "Name": "jitter"}])"));
    auto pushed = push.of("test_results_updated");
    ASSERT_EQ(pushed.size(), 1u);
    // One event carries the whole imported set: result 3 is back, and result 9 of the later
    // session is gone.
    ASSERT_EQ(pushed[0]["test_results"].size(), 1u);
    EXPECT_EQ(pushed[0]["test_results"][0]["test_id"], "3");
    EXPECT_TRUE(beside_project().empty());
}

// Without a desktop dialog the operator types the folder instead: the
// export folder, and for the import that folder again (its project file is
// found in it) or the project folder itself.
TEST_F(ProjectLogic, TypedFoldersStandInForTheDialogs) {
    services.dialogs_available = [] { return false; };
    Json unavailable = run(export_project_logic(services));
    // The extra field sets this refusal apart from the other errors, so that a caller can tell
    // when to ask for a typed folder.
    EXPECT_EQ(unavailable, (Json{{"status", "error"},
                                 {"message", text("project_dialog_unavailable")},
                                 {"dialog_unavailable", true}}));
    EXPECT_EQ(run(import_project_logic(services))["dialog_unavailable"], true);
    // A relative folder would depend on the server's working folder, so it is refused before
    // anything is written.
    EXPECT_EQ(run(export_project_logic(services, "usb")),
              (Json{{"status", "error"}, {"message", text("project_path_not_absolute")}}));

    const fs::path usb = dir.path() / "usb";
    fs::create_directories(usb);
    EXPECT_EQ(run(export_project_logic(services, usb.string()))["status"], "success");
    EXPECT_EQ(read(usb / "project" / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");
    EXPECT_TRUE(folder_titles.empty()) << "no dialog was asked for";

    write(project / "waveform" / "PAIR_B_TM_1.bin", "later capture");
    for (const fs::path& typed : {usb, usb / "project"}) {
        EXPECT_EQ(run(import_project_logic(services, typed.string()))["status"], "success")
            << typed;
        EXPECT_FALSE(fs::exists(project / "waveform" / "PAIR_B_TM_1.bin")) << typed;
    }
    // This folder was never created. The answer is the one for an invalid file, not the one for a
    // missing selection that a cancelled dialog gets.
    EXPECT_EQ(run(import_project_logic(services, (dir.path() / "empty").string())),
              (Json{{"status", "error"}, {"message", text("import_project_invalid_file")}}));
}

TEST_F(ProjectLogic, ImportingTheCurrentProjectsOwnMarkerKeepsEverything) {
    // Source and target are the same folder here, so an import that emptied the target before
    // reading the source would destroy both.
    file_answer = (project / "10GBASE-T.project").string();
    EXPECT_EQ(run(import_project_logic(services))["status"], "success");
    EXPECT_EQ(read(project / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");
    EXPECT_EQ(read(project / "report" / "Report.html"), "<html>report</html>");
    EXPECT_EQ(read(project / "config" / "ethernet_test_port.txt"), "7001");
    EXPECT_NE(cache->get_test_result(3), nullptr);
    EXPECT_TRUE(beside_project().empty());

    // A folder inside the project as the source is just as safe.
    const fs::path inner = project / "waveform" / "saved";
    write(inner / "10GBASE-T.project", R"({"version": "00.01.01"})");
    // The items file has to hold a list; an object does for the others.
    for (const auto& name : required_project_files())
        write(inner / "config" / name, name == "items.json" ? "[]" : "{}");
    // The source now lies within the folder that is to be replaced, so its content has to be taken
    // over before the old project goes. Unlike above the content differs, and so the old capture,
    // result 3 and the item must be gone afterwards.
    file_answer = (inner / "10GBASE-T.project").string();
    EXPECT_EQ(run(import_project_logic(services))["status"], "success");
    EXPECT_FALSE(fs::exists(project / "waveform" / "PAIR_A_TM_2_MASTER.bin"));
    EXPECT_EQ(cache->get_test_result(3), nullptr);
    EXPECT_EQ(store->load_items(), Json::array());
}

TEST_F(ProjectLogic, AFaultInTheMiddleKeepsTheOldProjectAndCaches) {
    const fs::path source = dir.path() / "broken";
    write(source / "10GBASE-T.project", R"({"version": "00.01.01"})");
    for (const auto& name : required_project_files())
        write(source / "config" / name, "{}");
    // The version and the required files are in order, so the import gets past those checks and
    // fails at this file, when work on the copy may already have begun.
    write(source / "waveform", "a file where a folder belongs");
    file_answer = (source / "10GBASE-T.project").string();
    const std::string cache_before = read(project / "config" / "test_results_cache.json");

    Json answer = run(import_project_logic(services));
    EXPECT_EQ(answer["status"], "error");
    const std::string failed = text("import_project_failed");
    // Only the part of the text before the placeholder is known in advance. The answer has to
    // begin with it and be longer, which means that some reason was filled in.
    const std::string head = failed.substr(0, failed.find("{error}"));
    EXPECT_EQ(answer["message"].get<std::string>().rfind(head, 0), 0u) << answer;
    EXPECT_GT(answer["message"].get<std::string>().size(), head.size()) << answer;

    EXPECT_EQ(read(project / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");
    // Compared as text, so that even a rewrite of the cache file with the same results in another
    // layout would show.
    EXPECT_EQ(read(project / "config" / "test_results_cache.json"), cache_before);
    EXPECT_NE(cache->get_test_result(3), nullptr);
    EXPECT_EQ(store->load_items().size(), 1u);
    // Nothing was taken over, so no page may be told of new results.
    EXPECT_TRUE(push.of("test_results_updated").empty());
    EXPECT_TRUE(beside_project().empty());
}

TEST_F(ProjectLogic, RefusalsAnswerTheirMessages) {
    // Cancelled dialogs.
    EXPECT_EQ(run(export_project_logic(services)),
              (Json{{"status", "error"}, {"message", text("export_project_no_folder_selected")}}));
    EXPECT_EQ(run(import_project_logic(services)),
              (Json{{"status", "error"}, {"message", text("import_project_no_file_selected")}}));

    const fs::path other = dir.path() / "other";
    file_answer = (other / "10GBASE-T.project").string();
    // The same marker file is rewritten for each of the next refusals: first another version, then
    // the right version with configuration files missing, and then broken JSON.
    write(file_answer, R"({"version": "00.01.00"})");
    Json answer = run(import_project_logic(services));
    EXPECT_EQ(answer["status"], "error");
    auto message = answer["message"].get<std::string>();
    // The message has to name both versions, the one found and the one needed, so that the
    // operator can see the difference.
    EXPECT_NE(message.find("00.01.00"), std::string::npos) << message;
    EXPECT_NE(message.find("00.01.01"), std::string::npos) << message;

    write(file_answer, R"({"version": "00.01.01"})");
    write(other / "config" / "items.json", "[]");
    answer = run(import_project_logic(services));
    EXPECT_EQ(answer["status"], "error");
    message = answer["message"].get<std::string>();
    // Searching for the joined names checks the missing files and their order at once. items.json
    // was written above and must not be listed.
    EXPECT_NE(message.find("config.json, offline.json, report_settings.json"), std::string::npos)
        << message;
    EXPECT_EQ(message.find("items.json"), std::string::npos) << message;

    write(file_answer, "{broken");
    EXPECT_EQ(run(import_project_logic(services)),
              (Json{{"status", "error"}, {"message", text("import_project_invalid_file")}}));

    // The target of an export would be the project itself or lie inside it.
    for (const fs::path& chosen : {base, project / "report"}) {
        folder_answer = chosen.string();
        answer = run(export_project_logic(services));
        EXPECT_EQ(answer["status"], "error") << chosen;
        EXPECT_NE(answer["message"].get<std::string>().find(chosen.string()), std::string::npos)
            << answer;
    }
    // The refusal has to come before the target folder is created.
    EXPECT_FALSE(fs::exists(project / "report" / "project"));
    EXPECT_EQ(read(project / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");

    // The texts about a missing source are Chinese in either language.
    Json config = store->load_config();
    config["language"] = "en";
    store->save_config(config);
    folder_answer = (dir.path() / "usb").string();
    // The project is moved away only after the language has been saved, because the configuration
    // file lies inside it.
    fs::rename(project, dir.path() / "moved");
    EXPECT_EQ(run(export_project_logic(services)),
              (Json{{"status", "error"}, {"message", "源目录不存在: " + project.string()}}));
}

TEST_F(ProjectLogic, ResetRebuildsFromTheDefaultsKeepingLanguageAndPort) {
    Json config = store->load_config();
    config["language"] = "en";
    store->save_config(config);

    EXPECT_EQ(run(reset_project_logic(services)),
              (Json{{"status", "success"}, {"message", text("reset_project_success", "en")}}));
    // Captures and reports go, but the empty report/data folder has to be there again for the
    // pictures of later results.
    EXPECT_FALSE(fs::exists(project / "waveform" / "PAIR_A_TM_2_MASTER.bin"));
    EXPECT_FALSE(fs::exists(project / "report" / "Report.html"));
    EXPECT_TRUE(fs::is_directory(project / "report" / "data"));
    EXPECT_EQ(cache->get_all_cached_results(), Json::object());
    // The default configuration says "zh", so "en" here shows that the language was carried over
    // into the new project.
    EXPECT_EQ(store->load_config()["language"], "en");
    EXPECT_EQ(store->load_items(), Json::array());
    EXPECT_EQ(read(project / "config" / "run.json"), R"({"default": "run"})");
    EXPECT_EQ(read(project / "config" / "ethernet_test_port.txt"), "7001");
    EXPECT_EQ(util::read_json_file(project / "10GBASE-T.project"), (Json{{"version", "00.01.01"}}));
    ASSERT_EQ(push.of("test_results_updated").size(), 1u);
    // The empty list is still pushed, so that a page showing the old results learns that they are
    // gone.
    EXPECT_EQ(push.of("test_results_updated")[0]["test_results"], Json::array());
    EXPECT_TRUE(beside_project().empty());
}

TEST_F(ProjectLogic, FlatImportFillsInTheMissingDefaults) {
    // In this layout the configuration files and captures lie directly beside the marker, without
    // config and waveform folders; the import has to sort them into those folders.
    const fs::path flat = dir.path() / "flat";
    write(flat / "10GBASE-T.project", R"({"version": "00.01.01"})");
    write(flat / "config.json", R"({"language": "zh", "protocol": "flat"})");
    write(flat / "items.json", "[]");
    write(flat / "offline.json", "{}");
    write(flat / "report_settings.json", "{}");
    write(flat / "test_results_cache.json", R"({"cached_results": {}})");
    write(flat / "PAIR_A_TM_2_MASTER_diff.bin", "diff");
    file_answer = (flat / "10GBASE-T.project").string();

    EXPECT_EQ(run(import_project_logic(services))["status"], "success");
    EXPECT_EQ(read(project / "waveform" / "PAIR_A_TM_2_MASTER_diff.bin"), "diff");
    EXPECT_EQ(store->load_config()["protocol"], "flat");
    // The flat folder has neither run.json nor device.json. Their absence does not refuse the
    // import, and the copies from Resources take their place.
    EXPECT_EQ(read(project / "config" / "run.json"), R"({"default": "run"})");
    EXPECT_EQ(read(project / "config" / "device.json"), R"({"default": "device"})");
}

// A project exported by another station: its paths name that station's
// folders, which still hold a capture of their own, and one file lies
// outside any project.
TEST_F(ProjectLogic, ImportMovesThePathsIntoTheExportedProjectOntoTheImportedOne) {
    const fs::path other = dir.path() / "other" / "project";
    const fs::path exported = dir.path() / "usb" / "project";
    const std::string diff = "waveform/PAIR_A_TM_2_MASTER_diff.bin";
    const auto clock_file = [](const fs::path& file, double ppm) {
        SyntheticClock clock;
        // The period gets shorter as ppm grows: 5 ns is 200 MHz, and 20 ppm gives 5e-9 / 1.00002
        // s, a clock that is faster by that share.
        clock.period = 5e-9 / (1 + ppm * 1e-6);
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(formats::save_voltage_data_to_bin(clock.samples(200'000), file, 1 / clock.fs));
    };
    // The two captures have the same relative path but different frequencies, -30 ppm at the other
    // station and 20 ppm in the export, so the measured value later tells which file was read.
    clock_file(other / diff, -30.0);
    clock_file(exported / diff, 20.0);
    write(exported / "10GBASE-T.project",
          Json{{"version", "00.01.01"}, {"exported_from", other.string()}}.dump());
    // One value can hold several paths joined by semicolons. Each has to be moved by itself, with
    // the order and the separators kept.
    const std::string droop = (other / "waveform/a10.txt").string() + ";" +
                              (other / "waveform/a90.txt").string() + ";" +
                              (other / "report/data/scope.png").string();
    write(exported / "config" / "offline.json",
          Json{{"A",
                {{"transmitter_timing_jitter_transmit_clock_frequency", (other / diff).string()},
                 {"max_output_droop_positive", droop},
                 {"mdi_return_loss", "/lab/shared/rl.s2p"}}},
               {"B", {{"power_tests_psd_power_level_test", "project/waveform/relative.bin"}}}}
              .dump());
    Json trial = result("Clock", "20 ppm");
    // The cached trial holds paths in two shapes, a list of objects with a path and a map from
    // picture name to path, and the import has to reach both.
    trial["source_files"] = {{{"path", (other / diff).string()}, {"modified", "x"}}};
    trial["result_images"] = {{"jitter_image", (other / "report/data/j.png").string()}};
    write(exported / "config" / "test_results_cache.json",
          Json{{"cached_results", {{"5", {{"test_results", {trial}}}}}}}.dump());
    for (const char* name : {"config.json", "items.json", "report_settings.json"})
        write(exported / "config" / name, std::string(name) == "items.json" ? "[]" : "{}");

    file_answer = (exported / "10GBASE-T.project").string();
    const Json answer = run(import_project_logic(services));
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    // This file lies outside the other station's project, so its path is kept and reported to the
    // operator. The relative path in B is kept too but not reported, as it names no station's
    // folder.
    EXPECT_EQ(answer["paths_outside"], Json::array({"/lab/shared/rl.s2p"}));
    EXPECT_NE(answer["message"].get<std::string>().find("/lab/shared/rl.s2p"), std::string::npos);

    const fs::path here = fs::absolute(project);
    const Json offline = store->load_offline_data();
    EXPECT_EQ(offline["A"]["transmitter_timing_jitter_transmit_clock_frequency"],
              (here / diff).generic_string());
    EXPECT_EQ(offline["A"]["max_output_droop_positive"],
              (here / "waveform/a10.txt").generic_string() + ";" +
                  (here / "waveform/a90.txt").generic_string() + ";" +
                  (here / "report/data/scope.png").generic_string());
    EXPECT_EQ(offline["A"]["mdi_return_loss"], "/lab/shared/rl.s2p");
    EXPECT_EQ(offline["B"]["power_tests_psd_power_level_test"], "project/waveform/relative.bin");
    // Read through the cache in memory, which shows that the cache was loaded after the paths in
    // its file had been changed.
    const Json& kept = (*cache->get_test_result(5))["test_results"][0];
    EXPECT_EQ(kept["source_files"][0]["path"], (here / diff).generic_string());
    EXPECT_EQ(kept["result_images"]["jitter_image"], (here / "report/data/j.png").generic_string());

    // An offline analysis now measures the imported capture, not the other station's.
    analysis::AlgorithmProcessor processor(*store);
    const Json items = Json::array(
        {{{"Id", 5}, {"CodePattern", "PAIR_A_TM_2_MASTER"}, {"Algorithms", "TX_CLOCK_FREQ"}}});
    const auto measured = processor.perform_algorithm_analysis(items, true);
    ASSERT_EQ(measured.size(), 1u);
    ASSERT_EQ(measured[0].second.size(), 1u);
    const auto& clock = measured[0].second[0].second;
    // A value near -30 would mean that the analysis had still opened the other station's capture.
    EXPECT_NEAR(std::stod(clock.indicators[1].value), 20.0, 0.5);
    ASSERT_EQ(clock.source_files.size(), 1u);
    EXPECT_EQ(clock.source_files[0].path, (here / diff).generic_string());
}

TEST(PathRebase, AnOlderExportWithoutItsOriginIsRebasedByTheFilesItHolds) {
    TempDir dir;
    const fs::path staged = dir.path() / "staged";
    write(staged / "waveform" / "x.bin", "x");
    write(staged / "config" / "offline.json",
          Json{{"A",
                {{"k", "C:\\Station\\project\\waveform\\x.bin"},
                 {"gone", "/old/project/waveform/not_in_the_copy.bin"}}}}
              .dump());
    // The empty text is the missing origin. The part after "project" in the first path,
    // waveform/x.bin, exists in the staged copy, so the path becomes /new/project/waveform/x.bin
    // with forward slashes. The second file is not in the copy, so its path counts as outside.
    const auto rebased = rebase_imported_paths(staged, "", "/new/project");
    EXPECT_EQ(rebased.rebased, 1u);
    EXPECT_EQ(rebased.outside,
              std::vector<std::string>{"/old/project/waveform/not_in_the_copy.bin"});
    // The new path is written into the staged copy itself, so the file is read again from there.
    const Json offline = *util::read_json_file(staged / "config" / "offline.json");
    EXPECT_EQ(offline["A"]["k"], "/new/project/waveform/x.bin");
}

}  // namespace
}  // namespace kesta::host
