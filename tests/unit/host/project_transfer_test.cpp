/*
 * Checks how a project folder is recognised, exported, imported, reset and repaired, using real
 * files in a temporary folder per test. A new project is first built by build_staged_project in a
 * staging folder beside the current one, then swap_in_project exchanges the two and hands back
 * where the old one went. If a run ends between those steps, recover_interrupted_reload has to
 * restore a usable state from folder names, temporary file names and notes alone. Many tests
 * therefore build a half-finished state by hand, run one call and look at what is left on disk.
 * File contents are short, distinct strings, so a read shows which source a file came from.
 */
#include "host/project_transfer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "tests/unit/host/project_test_files.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::host {
namespace {

namespace fs = std::filesystem;
using util::Json;

// The table sets two rules against each other: "pair" is matched in either case, so
// pair_b_tm_5.bin is a waveform, while endings are case-sensitive, so PAIR_C_TM_4.BIN is not. The
// .txt ending alone decides nothing: rsa_parameters.txt goes to config and
// PAIR_A_TM_2_MASTER_diff.txt to waveform.
TEST(ProjectTransfer, FlatLayoutPlacesFilesByName) {
    const std::pair<const char*, const char*> cases[] = {
        {"config.json", "config"},
        {"test_results_cache.json", "config"},
        {"rsa_parameters.txt", "config"},
        {"ethernet_test_port.txt", "config"},
        {"PAIR_A_TM_2_MASTER_diff.bin", "waveform"},
        {"PAIR_A_TM_2_MASTER_diff.txt", "waveform"},
        {"pair_b_tm_5.bin", "waveform"},
        {"Report.html", "report"},
        {"Report.pdf", "report"},
        {"jitter_A.png", "report/data"},
        {"scope.jpeg", "report/data"},
        {"chart.svg", "report/data"},
        {"10GBASE-T.project", ""},
        {"sweep.csv", "config"},
        // Endings are compared as written: these fall through to config.
        {"ITEMS.JSON", "config"},
        {"REPORT.PDF", "config"},
        {"PAIR_C_TM_4.BIN", "config"},
        // Without "pair" a capture-like name is not a waveform.
        {"notes.txt", "config"},
        {"capture.bin", "config"},
    };
    // EXPECT lets the loop run on after a mismatch, so the streamed name is what tells which row
    // failed.
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(flat_layout_folder(name), fs::path(folder)) << name;
}

// An exported folder that lacks just offline.json. The members are initialised in the order they
// are declared, and each is built from the one before, so reordering them would use an unset path.
struct MarkerFixture : ::testing::Test {
    TempDir dir;
    fs::path folder = dir.path() / "exported";
    fs::path marker = folder / "10GBASE-T.project";

    // Runs before each test on a new fixture object, so a file that one test removes or overwrites
    // is back for the next. Nothing here creates the folders first; write has to do that.
    void SetUp() override {
        write(marker, R"({"version": "00.01.01"})");
        for (const char* name : {"config.json", "items.json", "report_settings.json"})
            write(folder / "config" / name, "{}");
        // The older flat files sit directly in the folder; both places count.
        write(folder / "test_results_cache.json", "{}");
    }
};

TEST_F(MarkerFixture, NamesTheMissingFilesInOrder) {
    // Three files in config and the flat test_results_cache.json count as present, which leaves
    // offline.json as the single name to report.
    auto check = check_project_marker(marker, "00.01.01");
    EXPECT_EQ(check.outcome, MarkerCheck::Outcome::missing_files);
    EXPECT_EQ(check.missing_files, std::vector<std::string>{"offline.json"});

    // Vector equality also compares order, so config.json has to come before offline.json.
    fs::remove(folder / "config" / "config.json");
    check = check_project_marker(marker, "00.01.01");
    EXPECT_EQ(check.missing_files, (std::vector<std::string>{"config.json", "offline.json"}));

    // Both missing files are added at the top, not in config. The project is now split over the
    // two places, with config.json, offline.json and test_results_cache.json flat and the other
    // two in config, and that still passes.
    write(folder / "config.json", "{}");
    write(folder / "offline.json", "{}");
    check = check_project_marker(marker, "00.01.01");
    EXPECT_EQ(check.outcome, MarkerCheck::Outcome::ok);
    EXPECT_EQ(check.folder, folder);
}

TEST_F(MarkerFixture, ReadsTheVersionAndRefusesWhatIsNotAMarker) {
    // The fixture still lacks offline.json, yet the outcome is version_mismatch: a wrong version
    // takes precedence over missing files.
    write(marker, R"({"version": "00.01.00"})");
    auto check = check_project_marker(marker, "00.01.01");
    EXPECT_EQ(check.outcome, MarkerCheck::Outcome::version_mismatch);
    EXPECT_EQ(check.version, "00.01.00");

    // A JSON object without a version is still treated as a marker. It is a mismatch with an empty
    // version, not an invalid file.
    write(marker, R"({"name": "no version"})");
    check = check_project_marker(marker, "00.01.01");
    EXPECT_EQ(check.outcome, MarkerCheck::Outcome::version_mismatch);
    EXPECT_EQ(check.version, "");

    // The array holds the right version text but is not an object, so finding the string somewhere
    // in the file is not enough.
    for (const char* content : {"not json", "[\"00.01.01\"]", ""}) {
        write(marker, content);
        EXPECT_EQ(check_project_marker(marker, "00.01.01").outcome,
                  MarkerCheck::Outcome::invalid_file)
            << content;
    }
    // A marker that does not exist is reported through the outcome, like an unreadable one, and
    // does not throw.
    EXPECT_EQ(check_project_marker(folder / "absent.project", "00.01.01").outcome,
              MarkerCheck::Outcome::invalid_file);
}

// The export goes into a "project" folder below the chosen one. That folder is replaced as a
// whole, while its neighbours in the chosen folder stay.
TEST(ProjectTransfer, ExportReplacesAnEarlierExportAndKeepsFileTimes) {
    TempDir dir;
    const fs::path project = dir.path() / "base" / "project";
    write(project / "10GBASE-T.project", R"({"version": "00.01.01"})");
    write(project / "config" / "config.json", R"({"language": "en"})");
    write(project / "waveform" / "PAIR_A_TM_2_MASTER.bin", "samples");
    fs::create_directories(project / "report" / "data");
    // Two days back, so a copy stamped with the current time could not match by accident.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(project / "waveform" / "PAIR_A_TM_2_MASTER.bin", old_time);

    const fs::path chosen = dir.path() / "usb";
    // The source has no stale.txt, so merging the new export over the old one would leave this
    // file behind and fail the check below.
    write(chosen / "project" / "stale.txt", "from an earlier export");
    write(chosen / "keep.txt", "beside the export");

    export_project_tree(project, chosen);
    EXPECT_FALSE(fs::exists(chosen / "project" / "stale.txt"));
    EXPECT_EQ(read(chosen / "keep.txt"), "beside the export");
    EXPECT_EQ(read(chosen / "project" / "config" / "config.json"), R"({"language": "en"})");
    // No file lies in report/data, so it arrives only if folders are copied for their own sake and
    // not just as parents of files.
    EXPECT_TRUE(fs::is_directory(chosen / "project" / "report" / "data"));
    EXPECT_EQ(fs::last_write_time(chosen / "project" / "waveform" / "PAIR_A_TM_2_MASTER.bin"),
              old_time);

    // A second export into the same folder replaces the first.
    write(project / "report" / "Report.html", "<html></html>");
    export_project_tree(project, chosen);
    EXPECT_EQ(read(chosen / "project" / "report" / "Report.html"), "<html></html>");
}

// export_target_conflict returns a message when the export must be refused and no value when it
// may go ahead. What counts is the target, chosen / "project", not the chosen folder alone.
TEST(ProjectTransfer, ExportTargetsThatOverlapTheProjectAreRefused) {
    TempDir dir;
    // With this name, choosing dir.path() gives the target dir.path() / "project", which is base,
    // the parent of the project. Replacing that target would delete the project being exported.
    const fs::path base = dir.path() / "project";  // an installation folder named like the target
    const fs::path project = base / "project";
    fs::create_directories(project / "report" / "data");
    fs::create_directories(dir.path() / "elsewhere");
    // The link's own path lies outside the project but leads to project / "report", so comparing
    // the path text would miss the overlap.
    fs::create_symlink(project / "report", dir.path() / "link-into-project");

    // The last row is allowed although it lies in the installation folder: its target is base /
    // "Resources" / "project", beside the project. That folder is not created here, so a chosen
    // folder need not exist to be accepted.
    const std::pair<fs::path, bool> cases[] = {
        {base, true},                         // target is the project itself
        {project, true},                      // target inside the project
        {project / "report" / "data", true},  // deeper inside
        {project / "report" / ".." / "report", true},
        {dir.path() / "link-into-project", true},
        {dir.path(), true},  // target is the installation folder that holds the project
        {dir.path() / "elsewhere", false},
        {base / "Resources", false},
    };
    for (const auto& [chosen, refused] : cases) {
        auto conflict = export_target_conflict(project, chosen, "en");
        EXPECT_EQ(conflict.has_value(), refused) << chosen;
        // The message has to name the folder as it was chosen, even where a link or ".." leads
        // elsewhere.
        if (conflict) {
            EXPECT_NE(conflict->find(chosen.string()), std::string::npos) << *conflict;
        }
    }
}

// Plays an installation folder, base, with a current project in it. The port 7123 and the text
// "current capture" mark files of this project, so later reads can tell them from imported ones.
struct StagingFixture : ::testing::Test {
    TempDir dir;
    fs::path base = dir.path();
    fs::path project = base / "project";

    void SetUp() override {
        write(project / "10GBASE-T.project", R"({"version": "00.01.01"})");
        write(project / "config" / "config.json", R"({"language": "en"})");
        write(project / "config" / "ethernet_test_port.txt", "7123");
        write(project / "waveform" / "PAIR_B_TM_1.bin", "current capture");
    }

    // Lists what lies in base besides the three expected names. The iterator gives no fixed order,
    // so compare the result with a list only when at most one entry is expected. Tests that add
    // other folders to base, such as "out" or "export", would find them here too.
    std::vector<fs::path> leftovers() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(base))
            if (entry.path().filename() != "project" && entry.path().filename() != "Resources" &&
                entry.path().filename() != "source")
                out.push_back(entry.path());
        return out;
    }
};

TEST_F(StagingFixture, ResetCopiesTheDefaultsAndWritesTheMarker) {
    // Each default contains its own name, so a file copied to the wrong place would show. There is
    // no run.json, which leaves one default missing on purpose.
    for (const char* name : {"config.json", "items.json", "offline.json", "device.json"})
        write(base / "Resources" / name, std::string("{\"from\": \"") + name + "\"}");
    // Present in Resources but not expected in the project: a reset takes particular files, not
    // the whole folder.
    write(base / "Resources" / "ui_texts.json", "{}");

    // The relative source is taken from base, so "Resources" means base / "Resources". The last
    // argument selects a reset instead of an import.
    const fs::path staged = build_staged_project(base, "Resources", true);
    // Staging lies directly in base, next to the project. A rename cannot cross file systems, so a
    // staging folder elsewhere could break the later swap.
    EXPECT_EQ(staged.parent_path(), base);
    EXPECT_EQ(staged.filename().string().rfind("project.staging-", 0), 0u);
    EXPECT_EQ(read(staged / "config" / "items.json"), R"({"from": "items.json"})");
    EXPECT_FALSE(fs::exists(staged / "config" / "ui_texts.json"));
    EXPECT_FALSE(fs::exists(staged / "config" / "run.json"));  // missing default: logged
    EXPECT_EQ(util::read_json_file(staged / "10GBASE-T.project"), (Json{{"version", "00.01.01"}}));
    // The port comes from the current project, even in a reset.
    EXPECT_EQ(read(staged / "config" / "ethernet_test_port.txt"), "7123");
    for (const char* sub : {"report/data", "waveform"})
        EXPECT_TRUE(fs::is_directory(staged / sub)) << sub;
    // The current project is only read.
    EXPECT_EQ(read(project / "waveform" / "PAIR_B_TM_1.bin"), "current capture");

    // The old project is moved, not deleted. The returned path is where it now lies, and removing
    // it is left to the caller.
    const fs::path aside = swap_in_project(base, staged);
    EXPECT_EQ(read(aside / "waveform" / "PAIR_B_TM_1.bin"), "current capture");
    EXPECT_EQ(read(project / "config" / "config.json"), R"({"from": "config.json"})");
    // Exchanged in one step the staging name holds the old project; else it is gone.
    EXPECT_TRUE(aside == staged || !fs::exists(staged));
}

TEST_F(StagingFixture, FlatFolderGoesToItsPlacesAndGetsAMarker) {
    const fs::path source = base / "source";
    // The current project says "en", so "zh" in the staged copy proves that the file came from the
    // source.
    write(source / "config.json", R"({"language": "zh"})");
    write(source / "PAIR_A_TM_2_MASTER_diff.bin", "diff");
    write(source / "Report.pdf", "%PDF");
    write(source / "jitter.png", "PNG");
    write(source / "sweep.csv", "1,2");
    write(source / "old.project", R"({"version": "00.01.01"})");
    write(source / "ethernet_test_port.txt", "5000");
    // A flat folder is read at its top level only, so neither this file nor its folder may turn up
    // in the staged project.
    write(source / "subfolder" / "ignored.json", "{}");

    const fs::path staged = build_staged_project(base, source, false);
    EXPECT_EQ(read(staged / "config" / "config.json"), R"({"language": "zh"})");
    EXPECT_EQ(read(staged / "waveform" / "PAIR_A_TM_2_MASTER_diff.bin"), "diff");
    EXPECT_EQ(read(staged / "report" / "Report.pdf"), "%PDF");
    EXPECT_EQ(read(staged / "report" / "data" / "jitter.png"), "PNG");
    EXPECT_EQ(read(staged / "config" / "sweep.csv"), "1,2");
    // A marker with another name keeps that name, and the one with the fixed name is added beside
    // it.
    EXPECT_TRUE(fs::exists(staged / "old.project"));
    EXPECT_TRUE(fs::exists(staged / "10GBASE-T.project"));
    EXPECT_FALSE(fs::exists(staged / "config" / "ignored.json"));
    EXPECT_FALSE(fs::exists(staged / "subfolder"));
    // The running server's port wins over the one of the imported folder.
    EXPECT_EQ(read(staged / "config" / "ethernet_test_port.txt"), "7123");
}

TEST_F(StagingFixture, AFaultLeavesNoStagingAndTheProjectUntouched) {
    // An exported tree whose "report" is a file cannot be merged into the
    // staged folders; the copy fails after other files went over.
    const fs::path source = base / "source";
    write(source / "10GBASE-T.project", R"({"version": "00.01.01"})");
    write(source / "config" / "config.json", "{}");
    write(source / "report", "not a folder");

    EXPECT_THROW(build_staged_project(base, source, false), fs::filesystem_error);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(read(project / "waveform" / "PAIR_B_TM_1.bin"), "current capture");

    // A source that does not exist is an error, not an empty import, and again no staging folder
    // may remain.
    EXPECT_THROW(build_staged_project(base, base / "absent", false), fs::filesystem_error);
    EXPECT_TRUE(leftovers().empty());
}

// The source is copied completely before the swap moves it, which is why reloading the project
// from itself loses nothing.
TEST_F(StagingFixture, TheCurrentProjectCanBeItsOwnSource) {
    const fs::path staged = build_staged_project(base, project, false);
    fs::path aside = swap_in_project(base, staged);
    // Without this the set-aside project would still lie in base, and leftovers would list it.
    remove_tree_quietly(aside);
    EXPECT_EQ(read(project / "waveform" / "PAIR_B_TM_1.bin"), "current capture");
    EXPECT_EQ(read(project / "config" / "config.json"), R"({"language": "en"})");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StagingFixture, ASourceThatHoldsTheStagingFolderIsNotCopiedIntoItself) {
    // The installation folder itself as an exported tree: the staging folder
    // appears inside the source while it is being filled.
    write(base / "10GBASE-T.project", R"({"version": "00.01.01"})");
    // The copy takes base / "project" along but has to pass over the folder it is filling.
    // Entering that one would keep producing new entries to copy.
    const fs::path staged = build_staged_project(base, base, false);
    EXPECT_TRUE(fs::exists(staged / "project" / "waveform" / "PAIR_B_TM_1.bin"));
    for (const auto& entry : fs::directory_iterator(staged))
        EXPECT_NE(entry.path().filename().string().rfind("project.staging-", 0), 0u)
            << entry.path();
}

TEST_F(StagingFixture, AReloadCutShortIsRepairedAtTheNextStart) {
    // Cut between the two renames: the project is set aside, the new one not yet in.
    const fs::path staged = build_staged_project(base, "project", false);
    // Done by hand to stop where a swap made of two renames could be cut off: no project in place,
    // one set aside and one staged.
    fs::rename(project, base / "project.old-20261221-010000-0");
    // This folder is created last but its name sorts first. Recovery has to go by the name, since
    // going by file time would bring back the wrong project.
    write(base / "project.old-20261220-090000-0" / "waveform" / "older.bin", "older");

    recover_interrupted_reload(base);
    EXPECT_EQ(read(project / "waveform" / "PAIR_B_TM_1.bin"), "current capture");
    // Recovery goes back to the old project and drops the staged one, even though that was
    // complete.
    EXPECT_FALSE(fs::exists(staged));
    // An older set-aside project is kept: nothing says it may go.
    EXPECT_EQ(read(base / "project.old-20261220-090000-0" / "waveform" / "older.bin"), "older");

    // With a project in place, set-aside folders stay too; a second start changes nothing.
    recover_interrupted_reload(base);
    EXPECT_EQ(read(project / "waveform" / "PAIR_B_TM_1.bin"), "current capture");
    EXPECT_EQ(leftovers(), std::vector<fs::path>{base / "project.old-20261220-090000-0"});
}

TEST_F(StagingFixture, ImportsAndExportsCopyNoLinkNoSpecialFileAndNoToken) {
    write(base / "outside" / "secret.txt", "secret");
    // The token and the one in the tree below are filled with different letters, so the staged
    // file shows whose token it is.
    write(project / "config" / "station_token.txt", std::string(64, 'c'));
    // An exported tree and an older flat folder, each with links out and a pipe.
    const fs::path tree = base / "source";
    write(tree / "10GBASE-T.project", R"({"version": "00.01.01"})");
    write(tree / "config" / "config.json", "{}");
    write(tree / "config" / "station_token.txt", std::string(64, 'e'));
    fs::create_directories(tree / "report");
    fs::create_symlink(base / "outside" / "secret.txt", tree / "report" / "leak.png");
    fs::create_directories(tree / "waveform");
    fs::create_directory_symlink(base / "outside", tree / "waveform" / "linked");
    // Opening a pipe for reading waits until something writes to it, so a copy that opened this
    // one would hang. ASSERT is used because the later checks for its absence would prove nothing
    // if the pipe had not been made.
    ASSERT_EQ(::mkfifo((tree / "config" / "pipe.json").c_str(), 0600), 0);
    const fs::path flat = base / "flat";
    write(flat / "config.json", "{}");
    // By its ending this name belongs in report/data, whereas the tree's link would keep its place
    // in report. The list of absent names below covers both.
    fs::create_symlink(base / "outside" / "secret.txt", flat / "leak.png");
    ASSERT_EQ(::mkfifo((flat / "PAIR_A.bin").c_str(), 0600), 0);

    for (const fs::path& source : {tree, flat}) {
        const fs::path staged = build_staged_project(base, source, false);
        // One list serves both sources. symlink_status looks at the link itself, so a copied link
        // is noticed even if its target cannot be reached.
        for (const char* gone : {"report/leak.png", "report/data/leak.png", "waveform/linked",
                                 "config/pipe.json", "waveform/PAIR_A.bin"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(staged / gone))) << source << gone;
        // The imported project's own token never becomes this station's.
        EXPECT_EQ(read(staged / "config" / "station_token.txt"), std::string(64, 'c'));
        EXPECT_EQ(read(staged / "config" / "ethernet_test_port.txt"), "7123");
        // The staged project is never swapped in, so the second source starts from the same
        // current project as the first.
        remove_tree_quietly(staged);
    }

    fs::create_directories(project / "report" / "data");
    fs::create_symlink(base / "outside" / "secret.txt", project / "report" / "data" / "x.png");
    export_project_tree(project, base / "export");
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "export/project/report/data/x.png")));
    // An export leaves the token out but takes the port file along, as the next check shows.
    EXPECT_FALSE(fs::exists(base / "export/project/config/station_token.txt"));
    EXPECT_EQ(read(base / "export/project/config/ethernet_test_port.txt"), "7123");
    EXPECT_EQ(read(base / "export/project/waveform/PAIR_B_TM_1.bin"), "current capture");
}

TEST_F(StagingFixture, TheWindowProfileStaysWithTheStationAndLeavesInNoExport) {
    write(project / ".window_profile" / "Default" / "Preferences", "window");
    export_project_tree(project, base / "export");
    EXPECT_FALSE(fs::exists(base / "export/project/.window_profile"));
    // An import, of a folder that brings a profile of its own, and a reset.
    write(base / "export/project/.window_profile/Default/Preferences", "imported");
    // The second round starts from the project that the first one swapped in, so the profile has
    // to survive two swaps in a row. No Resources folder exists here; the reset still goes
    // through, because missing defaults are not an error.
    for (const auto& [source, is_reset] :
         {std::pair<fs::path, bool>{base / "export" / "project", false}, {"Resources", true}}) {
        const fs::path staged = build_staged_project(base, source, is_reset);
        swap_in_project(base, staged);
        EXPECT_EQ(read(project / ".window_profile/Default/Preferences"), "window") << source;
    }
}

TEST_F(StagingFixture, FinishCompletesTheStagedProjectBeforeTheMarker) {
    write(base / "Resources" / "config.json", R"({"language": "zh"})");
    // The callback gets the staging folder once the defaults are in it, so its config.json
    // replaces the copied one. A marker that it writes is kept and not overwritten by the usual
    // one.
    const fs::path staged = build_staged_project(base, "Resources", true, [](const fs::path& s) {
        write(s / "config" / "config.json", R"({"language": "en"})");
        write(s / "10GBASE-T.project", R"({"version": "from finish"})");
    });
    EXPECT_EQ(read(staged / "config" / "config.json"), R"({"language": "en"})");
    EXPECT_EQ(read(staged / "10GBASE-T.project"), R"({"version": "from finish"})");
    remove_tree_quietly(staged);
    // An exception from the callback reaches the caller unchanged in type, and the staging folder
    // is removed on the way.
    EXPECT_THROW(build_staged_project(base, "Resources", true,
                                      [](const fs::path&) { throw std::runtime_error("full"); }),
                 std::runtime_error);
    for (const auto& left : leftovers())
        EXPECT_NE(left.filename().string().rfind("project.staging-", 0), 0u) << left;
}

TEST_F(StagingFixture, AStartRemovesWhatKilledWritesLeftAndSparesLiveWriters) {
    const fs::path config = project / "config";
    // A process that is gone: a child that has already exited.
    pid_t gone = fork();
    // _exit skips destructors and exit handlers, so the child cannot delete the temporary folder
    // that the parent still uses.
    if (gone == 0) _exit(0);
    // Until it is waited for, an exited child keeps its process id and could still look alive.
    // After this call the id belongs to no process.
    waitpid(gone, nullptr, 0);
    // Temporary names carry the id of the writing process after the suffix, then a counter. That
    // id is how a start tells an abandoned file from one still being written.
    const std::string dead = ".kesta-tmp" + std::to_string(gone) + "_1";
    // The test's own id stands for a writer that is still running.
    const std::string live = ".kesta-tmp" + std::to_string(getpid()) + "_2";
    write(config / ("config.json" + dead), "half");
    write(project / "report" / ("Report.html" + dead), "half");
    write(config / ("items.json" + live), "being written");
    // The earlier suffix, ".tmp" before the id, has to be recognised as well.
    write(config / ("items.json.tmp" + std::to_string(gone) + "_3"), "earlier version");

    recover_interrupted_reload(base);
    EXPECT_FALSE(fs::exists(config / ("config.json" + dead)));
    EXPECT_FALSE(fs::exists(project / "report" / ("Report.html" + dead)));
    EXPECT_FALSE(fs::exists(config / ("items.json.tmp" + std::to_string(gone) + "_3")));
    EXPECT_EQ(read(config / ("items.json" + live)), "being written");
    // The half-written text stayed in the temporary file, so config.json itself keeps its content
    // through the cleanup.
    EXPECT_EQ(read(config / "config.json"), R"({"language": "en"})");
}

TEST_F(StagingFixture, AStartRemovesOnlyWhatAKilledReportCopyOfThisInstallationLeft) {
    const fs::path out = base / "out";
    write(out / "r.html", "OLD REPORT");
    { OutsideWriteNote finished(base, out / "other.html"); }
    EXPECT_FALSE(fs::exists(project / ".outside_writes")) << "a finished write leaves no note";

    // A station killed while its note is held: the note stays, with the
    // temporary file its write of r.html left.
    pid_t killed = fork();
    if (killed == 0) {
        // Created with new and never deleted, so the destructor does not run and the note stays on
        // disk, as after a kill.
        new OutsideWriteNote(base, out / "r.html");
        write(out / ("r.html.kesta-tmp" + std::to_string(getpid()) + "_1"), "half");
        _exit(0);
    }
    waitpid(killed, nullptr, 0);
    const std::string by_killed = std::to_string(killed);
    // Beside it, files the note does not name: another file's temporary, one
    // by another process, one still being written.
    const std::string spared[] = {"notes.txt.kesta-tmp" + by_killed + "_1",
                                  "r.html.kesta-tmp999999_1",
                                  "r.html.kesta-tmp" + std::to_string(getpid()) + "_2"};
    for (const auto& name : spared)
        write(out / name, "not ours to delete");
    // Notes that an imported or copied project could bring: another
    // installation's, and the older plain-text form naming a folder.
    const fs::path notes = project / ".outside_writes";
    // The process id is really gone, so only the foreign installation path tells this note from
    // one of our own.
    write(notes / (by_killed + "_7"),
          Json{{"installation", "/elsewhere"}, {"pid", killed}, {"target", (out / "x").string()}}
              .dump());
    // A temporary file of notes.txt with the killed id exists among the spared ones. Acting on
    // this note would delete it.
    write(notes / (by_killed + "_8"), (out / "notes.txt").string());

    recover_interrupted_reload(base);
    EXPECT_FALSE(fs::exists(out / ("r.html.kesta-tmp" + by_killed + "_1")));
    for (const auto& name : spared)
        EXPECT_EQ(read(out / name), "not ours to delete") << name;
    EXPECT_EQ(read(out / "r.html"), "OLD REPORT");
    // Notes that were not acted on are cleared as well, so the next start does not meet them
    // again.
    EXPECT_FALSE(fs::exists(notes));
}

TEST_F(StagingFixture, AnImportCarriesNoBookkeepingAndRefusesOversizedFilesBeforeCopying) {
    const fs::path source = base / "source";
    write(source / "10GBASE-T.project", R"({"version": "00.01.01"})");
    write(source / "config" / "config.json", "{}");
    write(source / ".outside_writes" / "1_1", R"({"target": "/etc/x"})");
    // Temporary files are recognised by name and left out of the copy, although config files are
    // otherwise taken.
    write(source / "config" / "items.json.kesta-tmp1_1", "half");
    write(source / "waveform" / "PAIR_A_TM_2_MASTER.bin", "capture");
    const fs::path staged = build_staged_project(base, source, false);
    EXPECT_FALSE(fs::exists(staged / ".outside_writes"));
    EXPECT_FALSE(fs::exists(staged / "config" / "items.json.kesta-tmp1_1"));
    EXPECT_EQ(read(staged / "waveform" / "PAIR_A_TM_2_MASTER.bin"), "capture");
    remove_tree_quietly(staged);

    // A sparse waveform reads as a GB although it takes nothing on disk;
    // a configuration far larger than any the station writes.
    const std::pair<fs::path, std::uintmax_t> oversized[] = {
        {source / "waveform" / "PAIR_B_TM_5.bin", 1024ull * 1024 * 1024},
        {source / "config" / "offline.json", 64ull * 1024 * 1024},
    };
    for (const auto& [file, size] : oversized) {
        { std::ofstream(file).put(' '); }
        // resize_file needs an existing file, so one byte is written first. The stream is closed
        // by then, which means no buffered output can follow the change of size.
        fs::resize_file(file, size);
        // Written with try and catch because the message is checked too: it has to name the file
        // that is too large.
        try {
            build_staged_project(base, source, false);
            ADD_FAILURE() << "imported " << file;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        EXPECT_TRUE(leftovers().empty()) << "nothing copied";
        // Removed so that the next round has a single oversized file, and the name in the message
        // can be only that one.
        fs::remove(file);
    }
}

}  // namespace
}  // namespace kesta::host
