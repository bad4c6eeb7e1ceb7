/*
 * Exercises ConfigStore against real files in a temporary folder, with a new fixture for each test
 * that uses one. The tests mostly follow which copy answers a read: the configuration stays cached
 * until it is cleared or bypassed, the item tree until its file's modification time changes, and
 * the resources file even when it was found missing. The config and item loads return references
 * into the cache, so a change made through one shows in later reads without a save. Damaged files
 * read as defaults, and a save that fails leaves the earlier values in force.
 */
#include "config/config_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "config/constants.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace fs = std::filesystem;
using kesta::config::ConfigStore;
using kesta::util::Json;
using kesta::util::read_json_file;
using kesta::util::write_json_file;

namespace {

class ConfigStoreTest : public ::testing::Test {
  protected:
    // Has to stand before the store: members are built in order of declaration, and the store's
    // initializer uses this path. It is also destroyed after the store.
    TempDir dir;
    ConfigStore store{dir.path()};

    fs::path config_file() const { return dir.path() / kesta::config::CONFIG_FILE; }
    fs::path items_file() const { return dir.path() / kesta::config::ITEMS_FILE; }

    // Bumps a file's modification time so a rewrite within one clock tick
    // still counts as a change.
    static void touch_later(const fs::path& file) {
        fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    }
};

// A missing file, broken text and JSON that is no object are treated alike: the answer is the
// default language alone, without the pair layout that a usable file is completed with.
TEST_F(ConfigStoreTest, MissingOrBrokenConfigGivesLanguageOnlyAndWritesNothing) {
    for (const char* content : {"", "{not json", "[1, 2]"}) {
        SCOPED_TRACE(content);
        if (*content) kesta::util::write_text_file_atomic(config_file(), content);
        EXPECT_EQ(store.load_config(), (Json{{"language", "zh"}}));
        // Not cached: a file that appears is read at the next call.
        write_json_file(config_file(), Json{{"language", "en"}, {"protocol", "IEEE"}});
        EXPECT_EQ(store.load_config()["protocol"], "IEEE");
        // The sound file is cached by now, and the next round must start without it.
        store.clear_config_cache();
        fs::remove(config_file());
    }
    EXPECT_FALSE(fs::exists(config_file()));
}

// Stored values win over defaults: the four given keys stay as they are, page_only among them, and
// seven missing ones are added. The data rate is not among the defaults, so it stays absent.
TEST_F(ConfigStoreTest, LoadCompletesLanguageAndPairLayoutAndRewritesFile) {
    write_json_file(config_file(), Json{{"protocol", "NBase-T"},
                                        {"pair1_d_plus", "CH5"},
                                        {"pair2_1_select", "B"},
                                        {"page_only", 3}});
    Json& config = store.load_config();
    const Json expected{
        {"protocol", "NBase-T"}, {"pair1_d_plus", "CH5"}, {"pair2_1_select", "B"},
        {"page_only", 3},        {"language", "zh"},      {"pair1_1_select", "A/B/C/D"},
        {"pair1_2_select", ""},  {"pair2_2_select", ""},  {"pair1_d_minus", "CH3"},
        {"pair2_d_plus", "CH2"}, {"pair2_d_minus", "CH4"}};
    EXPECT_EQ(config, expected);
    EXPECT_EQ(read_json_file(config_file()), expected);
}

TEST_F(ConfigStoreTest, CompleteConfigIsNotRewritten) {
    Json full{{"language", "en"},       {"pair1_1_select", "A"}, {"pair1_2_select", "B"},
              {"pair2_1_select", "C"},  {"pair2_2_select", "D"}, {"pair1_d_plus", "CH1"},
              {"pair1_d_minus", "CH3"}, {"pair2_d_plus", "CH2"}, {"pair2_d_minus", "CH4"}};
    write_json_file(config_file(), full);
    auto before = fs::last_write_time(config_file());
    // Set back by a minute, so that a rewrite would show even on a file system with coarse times.
    // The time is then read back, since the file system may have rounded it.
    fs::last_write_time(config_file(), before - std::chrono::seconds(60));
    before = fs::last_write_time(config_file());
    EXPECT_EQ(store.load_config(), full);
    EXPECT_EQ(fs::last_write_time(config_file()), before);
}

TEST_F(ConfigStoreTest, CachedConfigIsLiveAndFollowsOnlyExplicitReloads) {
    write_json_file(config_file(), Json{{"language", "zh"}, {"data_rate", "5Gbps"}});
    // Assigned through the returned reference and not saved; the next read gives it because both
    // calls hand out the same cached object.
    store.load_config()["data_rate"] = "2.5Gbps";
    EXPECT_EQ(store.load_config()["data_rate"], "2.5Gbps");
    // Another writer is seen only after the cache is cleared.
    write_json_file(config_file(), Json{{"language", "zh"}, {"data_rate", "10Gbps"}});
    EXPECT_EQ(store.load_config()["data_rate"], "2.5Gbps");
    EXPECT_EQ(store.load_config(false)["data_rate"], "10Gbps");
    write_json_file(config_file(), Json{{"language", "zh"}, {"data_rate", "5Gbps"}});
    store.invalidate_config_cache();
    EXPECT_EQ(store.load_config()["data_rate"], "5Gbps");
}

// The cache is empty at each save, so a value that is kept can only have come from the file.
// pair2_2_select is not in that file and ends as an empty text when the request has none either.
TEST_F(ConfigStoreTest, MissingSecondPairSelectionKeepsStoredOneAndEmptyClearsIt) {
    write_json_file(config_file(),
                    Json{{"language", "zh"}, {"pair1_2_select", "B"}, {"pair2_1_select", "C"}});
    struct Case {
        const char* name;
        Json request;
        Json pair1_2, pair2_1, pair2_2;
    };
    // A null in the request counts as absent, an empty text as a value.
    const Case cases[] = {
        {"empty texts clear stored values",
         {{"pair1_2_select", ""}, {"pair2_1_select", ""}, {"pair2_2_select", ""}},
         "",
         "",
         ""},
        {"absent keys keep stored values", Json::object(), "B", "C", ""},
        {"null keeps the stored value", {{"pair1_2_select", nullptr}}, "B", "C", ""},
        {"new values replace stored ones",
         {{"pair1_2_select", "A"}, {"pair2_2_select", "D"}},
         "A",
         "C",
         "D"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.save_config(c.request);
        const Json saved = *read_json_file(config_file());
        EXPECT_EQ(saved["pair1_2_select"], c.pair1_2);
        EXPECT_EQ(saved["pair2_1_select"], c.pair2_1);
        EXPECT_EQ(saved["pair2_2_select"], c.pair2_2);
        EXPECT_EQ(store.load_config(), saved);
        // Back to the starting state for the next case.
        write_json_file(config_file(),
                        Json{{"language", "zh"}, {"pair1_2_select", "B"}, {"pair2_1_select", "C"}});
        store.clear_config_cache();
    }
}

TEST_F(ConfigStoreTest, SaveCompletesDefaultsKeepsExtraKeysAndSetsLanguage) {
    Json& cached = store.save_config(Json{{"language", "en"}, {"theme", "dark"}});
    const Json expected{
        {"language", "en"},      {"theme", "dark"},        {"pair1_1_select", "A/B/C/D"},
        {"pair1_2_select", ""},  {"pair2_1_select", ""},   {"pair2_2_select", ""},
        {"pair1_d_plus", "CH1"}, {"pair1_d_minus", "CH3"}, {"pair2_d_plus", "CH2"},
        {"pair2_d_minus", "CH4"}};
    EXPECT_EQ(cached, expected);
    EXPECT_EQ(read_json_file(config_file()), expected);
    // Compares addresses: save_config returns the cached object itself, not a copy of it.
    EXPECT_EQ(&store.load_config(), &cached);
    EXPECT_EQ(store.get_language(), "en");
}

TEST_F(ConfigStoreTest, SaveRefusesNonObjectAndKeepsCacheWhenWriteFails) {
    EXPECT_THROW(store.save_config(Json::array()), std::invalid_argument);
    EXPECT_FALSE(fs::exists(config_file()));

    store.save_config(Json{{"language", "zh"}, {"scope_ip", "10.0.0.1"}});
    // A directory where the file should go makes the write fail.
    fs::remove(config_file());
    fs::create_directories(config_file());
    // The new address must not replace the cached one: the load below still gives the address of
    // the last save that succeeded.
    EXPECT_THROW(store.save_config(Json{{"scope_ip", "10.0.0.2"}}), std::runtime_error);
    EXPECT_EQ(store.load_config()["scope_ip"], "10.0.0.1");
}

TEST_F(ConfigStoreTest, LanguageComesFromFileOrCachedConfig) {
    EXPECT_EQ(store.get_language(), "zh");  // no file at all
    write_json_file(config_file(), Json{{"language", "en"}});
    // The zh given without a file is not held on to: once the file says en, that is the answer.
    EXPECT_EQ(store.get_language(), "en");

    ConfigStore other(dir.path());
    other.load_config();  // cached before the language is first asked for
    EXPECT_EQ(other.get_language(), "en");

    other.set_language("zh");
    write_json_file(config_file(), Json{{"language", "zh"}});
    other.clear_config_cache();
    EXPECT_EQ(other.get_language(), "zh");
}

// The trees differ in CodePattern only, so that field tells which written file a load came from.
// The leaf starts checked, so an unchecked one is the mark of a live change.
Json one_leaf_tree(const char* pattern) {
    return Json::array({Json{{"Id", 1},
                             {"TestItem", "Power Level"},
                             {"CodePattern", pattern},
                             {"Algorithms", "POWER_LEVEL"},
                             {"IsChecked", true},
                             {"IsLeaf", true}}});
}

TEST_F(ConfigStoreTest, ItemCacheIsLiveUntilFileModificationTimeChanges) {
    write_json_file(items_file(), one_leaf_tree("PAIR_B_TM_5"));
    Json& tree = store.load_items();
    // This change lives in the cache alone. It lasts while the file's time stands still and is
    // gone after the reread below, which brings the tick back.
    tree[0]["IsChecked"] = false;
    EXPECT_EQ(&store.load_items(), &tree);
    EXPECT_EQ(store.load_items()[0]["IsChecked"], false);

    write_json_file(items_file(), one_leaf_tree("PAIR_C_TM_5"));
    touch_later(items_file());
    EXPECT_EQ(store.load_items()[0]["CodePattern"], "PAIR_C_TM_5");
    EXPECT_EQ(store.load_items()[0]["IsChecked"], true);
}

// An object where an array belongs is as unusable as broken text. Both give an empty array and
// drop the sound tree cached before, instead of serving it on.
TEST_F(ConfigStoreTest, UnusableItemFileGivesEmptyArrayAndForgetsCache) {
    write_json_file(items_file(), one_leaf_tree("PAIR_B_TM_5"));
    ASSERT_EQ(store.load_items().size(), 1u);
    for (const char* content : {"{\"Id\": 1}", "[broken"}) {
        SCOPED_TRACE(content);
        kesta::util::write_text_file_atomic(items_file(), content);
        touch_later(items_file());
        EXPECT_EQ(store.load_items(), Json::array());
    }
    fs::remove(items_file());
    EXPECT_EQ(store.load_items(), Json::array());
    // The same content back at the same time as before is read again.
    write_json_file(items_file(), one_leaf_tree("PAIR_B_TM_5"));
    EXPECT_EQ(store.load_items().size(), 1u);
}

TEST_F(ConfigStoreTest, SaveItemsBacksUpPreviousFileWithItsTimeAndCaches) {
    write_json_file(items_file(), one_leaf_tree("PAIR_A_TM_5"));
    // An hour back, so a backup stamped with the time of the save could not pass for one that
    // carries the old file's time.
    const auto old_time = fs::last_write_time(items_file()) - std::chrono::hours(1);
    fs::last_write_time(items_file(), old_time);

    store.save_items(one_leaf_tree("PAIR_D_TM_5"));
    const fs::path backup = dir.path() / kesta::config::ITEMS_BACKUP_FILE;
    EXPECT_EQ(read_json_file(backup), one_leaf_tree("PAIR_A_TM_5"));
    EXPECT_EQ(fs::last_write_time(backup), old_time);
    EXPECT_EQ(read_json_file(items_file()), one_leaf_tree("PAIR_D_TM_5"));
    EXPECT_EQ(store.load_items()[0]["CodePattern"], "PAIR_D_TM_5");
}

// The first save makes pair A the backup and pair B the current tree, whose file is then cut off
// in the middle of a string. Copying that over the backup would lose the last sound tree, so the
// save for pair C keeps the cut text in a corrupt- file and leaves the backup at pair A.
TEST_F(ConfigStoreTest, ADamagedItemTreeIsKeptAsideBySaveAndTheSoundBackupStays) {
    write_json_file(items_file(), one_leaf_tree("PAIR_A_TM_5"));
    store.save_items(one_leaf_tree("PAIR_B_TM_5"));
    const std::string cut = R"([{"Id": 1, "CodePattern": "PAIR_B)";
    kesta::util::write_text_file_atomic(items_file(), cut);

    store.save_items(one_leaf_tree("PAIR_C_TM_5"));
    EXPECT_EQ(read_json_file(dir.path() / kesta::config::ITEMS_BACKUP_FILE),
              one_leaf_tree("PAIR_A_TM_5"));
    EXPECT_EQ(read_json_file(items_file()), one_leaf_tree("PAIR_C_TM_5"));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(items_file().parent_path()))
        if (entry.path().filename().string().rfind("items.json.corrupt-", 0) == 0)
            kept.push_back(*kesta::util::read_text_file(entry.path()));
    EXPECT_EQ(kept, std::vector<std::string>{cut});
}

TEST_F(ConfigStoreTest, FailedItemSaveForgetsCacheAndThrows) {
    write_json_file(items_file(), one_leaf_tree("PAIR_A_TM_5"));
    store.load_items()[0]["IsChecked"] = false;  // a live change the failure must drop
    // The backup cannot be written over a non-empty directory.
    fs::create_directories(dir.path() / kesta::config::ITEMS_BACKUP_FILE / "x");
    // The failing backup leaves the item file as it was, so the new tree must not be written ahead
    // of it. The unticked leaf in the cache is dropped, and the next load shows the tick from
    // disk.
    EXPECT_ANY_THROW(store.save_items(one_leaf_tree("PAIR_D_TM_5")));
    EXPECT_EQ(read_json_file(items_file()), one_leaf_tree("PAIR_A_TM_5"));
    EXPECT_EQ(store.load_items()[0]["IsChecked"], true);
}

// A damaged file counts as missing. Keys beyond the four pairs, such as page, are stored as given,
// and a refused array leaves the last saved data in place.
TEST_F(ConfigStoreTest, OfflineDataDefaultsToFourEmptyPairs) {
    const Json empty{
        {"A", Json::object()}, {"B", Json::object()}, {"C", Json::object()}, {"D", Json::object()}};
    EXPECT_EQ(store.load_offline_data(), empty);
    kesta::util::write_text_file_atomic(dir.path() / kesta::config::OFFLINE_DATA_FILE, "{oops");
    EXPECT_EQ(store.load_offline_data(), empty);

    Json data = empty;
    data["A"]["mdi_return_loss"] = "/x/PAIR_A_TM_5_RL.s1p";
    data["page"] = "kept";
    store.save_offline_data(data);
    EXPECT_EQ(store.load_offline_data(), data);
    EXPECT_THROW(store.save_offline_data(Json::array()), std::invalid_argument);
    EXPECT_EQ(store.load_offline_data(), data);
}

// An unknown combination falls back to IEEE/10Gbps even when one half of it is known, as with IEEE
// at 5Gbps. That is also why ../.. does not end up in the path.
TEST_F(ConfigStoreTest, ReportDictionaryPathTable) {
    const fs::path dict = dir.path() / "Resources/reportDictionary";
    struct Case {
        const char* protocol;
        const char* rate;
        const char* expected;
    };
    const Case cases[] = {
        {"IEEE", "10Gbps", "IEEE/10Gbps"},           {"MGBase-T", "5Gbps", "MGBase-T/5Gbps"},
        {"MGBase-T", "2.5Gbps", "MGBase-T/2.5Gbps"}, {"NBase-T", "5Gbps", "NBase-T/5Gbps"},
        {"NBase-T", "2.5Gbps", "NBase-T/2.5Gbps"},   {"IEEE", "5Gbps", "IEEE/10Gbps"},
        {"Other", "10Gbps", "IEEE/10Gbps"},          {"../..", "x", "IEEE/10Gbps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.rate);
        EXPECT_EQ(store.get_report_dict_path(c.protocol, c.rate),
                  dict / c.expected / "reportDict.json");
    }
    // Missing arguments come from the configuration, then from the defaults.
    EXPECT_EQ(store.get_report_dict_path(), dict / "IEEE/10Gbps/reportDict.json");
    write_json_file(config_file(), Json{{"protocol", "NBase-T"}, {"data_rate", "2.5Gbps"}});
    store.clear_config_cache();
    EXPECT_EQ(store.get_report_dict_path(), dict / "NBase-T/2.5Gbps/reportDict.json");
    // An empty text counts as not given: the protocol comes from the argument and 2.5Gbps from the
    // configuration.
    EXPECT_EQ(store.get_report_dict_path("MGBase-T", ""),
              dict / "MGBase-T/2.5Gbps/reportDict.json");
}

TEST_F(ConfigStoreTest, ItemsTemplatePathStaysInsideDictionary) {
    // Here a bad combination gives no path at all, in contrast to the fallback of
    // get_report_dict_path. The path is returned although this test puts no file there, so getting
    // one does not mean that the template exists.
    EXPECT_EQ(store.get_items_template_path("NBase-T", "5Gbps"),
              dir.path() / "Resources/reportDictionary/NBase-T/5Gbps/items.json");
    for (auto [protocol, rate] : {std::pair{"..", "5Gbps"}, std::pair{"IEEE", "../../x"},
                                  std::pair{"", "10Gbps"}, std::pair{"a\\b", "10Gbps"}}) {
        SCOPED_TRACE(std::string(protocol) + " " + rate);
        EXPECT_FALSE(store.get_items_template_path(protocol, rate));
    }
}

TEST_F(ConfigStoreTest, ResourcesConfigIsReadOnceEvenWhenMissing) {
    const fs::path file = dir.path() / kesta::config::RESOURCES_CONFIG_FILE;
    EXPECT_EQ(store.load_resources_config(), Json::object());
    write_json_file(file, Json{{"server_port", 7100}});
    // The file exists by now, but the earlier load found none and its empty object still answers,
    // so the caller's default is used.
    EXPECT_EQ(store.get_resources_config_value("server_port", 7000), 7000);
    store.invalidate_resources_config_cache();
    EXPECT_EQ(store.get_resources_config_value("server_port", 7000), 7100);
    EXPECT_EQ(store.get_resources_config_value("scope_port"), nullptr);

    write_json_file(file, Json{{"server_port", 7200}});
    store.clear_all_cache();
    EXPECT_EQ(store.get_resources_config_value("server_port", 7000), 7200);
}

// Both live changes, the address and the unticked leaf, vanish because neither was saved. The
// language is the exception: it stays en after the file has turned to zh.
TEST_F(ConfigStoreTest, ClearAllCacheForgetsConfigAndItemsButNotLanguage) {
    store.save_config(Json{{"language", "en"}});
    write_json_file(items_file(), one_leaf_tree("PAIR_A_TM_5"));
    store.load_items()[0]["IsChecked"] = false;
    store.load_config()["scope_ip"] = "1.2.3.4";
    store.clear_all_cache();
    EXPECT_FALSE(store.load_config().contains("scope_ip"));
    EXPECT_EQ(store.load_items()[0]["IsChecked"], true);
    write_json_file(config_file(), Json{{"language", "zh"}});
    EXPECT_EQ(store.get_language(), "en");
}

}  // namespace

namespace {

Json leaf(int id, const char* pattern, bool checked = true) {
    return Json{{"Id", id},
                {"CodePattern", pattern},
                {"Algorithms", "POWER_LEVEL"},
                {"IsLeaf", true},
                {"IsChecked", checked}};
}

}  // namespace

TEST_F(ConfigStoreTest, TheItemTreeTellsWhichPairsAProjectWasMadeFor) {
    const fs::path dict = dir.path() / kesta::config::REPORT_DICTIONARY_DIR;
    const Json ieee = Json::array({leaf(1, "PAIR_A_TM_5"), leaf(2, "PAIR_B_TM_5")});
    const Json nbase = Json::array({leaf(1, "PAIR_A_TM_5")});
    write_json_file(dict / "IEEE" / "10Gbps" / "items.json", ieee);
    write_json_file(dict / "NBase-T" / "5Gbps" / "items.json", nbase);
    write_json_file(dict / "NBase-T" / "2.5Gbps" / "items.json", nbase);

    // Ticks are the operator's; the layout is the template's.
    Json ticked = ieee;
    ticked[1]["IsChecked"] = false;
    auto found = store.combinations_of_items(ticked);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].protocol, "IEEE");
    // NBase-T has the same tree at two rates, so the items alone cannot tell them apart and both
    // are returned; a tree that matches no template gives an empty list.
    EXPECT_EQ(store.combinations_of_items(nbase).size(), 2u);
    EXPECT_TRUE(store.combinations_of_items(Json::array({leaf(9, "PAIR_C_TM_5")})).empty());
}

TEST(ConfigValues, ASaveNamesOneOfTheFivePairsAndTheTypesTheServerReads) {
    // Some looseness is allowed: a count may be text, the address may be null and an unknown key
    // may hold an array.
    const Json sound = {{"protocol", "NBase-T"}, {"data_rate", "2.5Gbps"}, {"language", "en"},
                        {"repeat_count", "3"},   {"scope_ip", nullptr},    {"page_only", {1, 2}}};
    EXPECT_FALSE(kesta::config::config_save_problem(sound));
    struct Case {
        Json change;
        const char* field;
    };
    // A protocol that is text but unknown, such as NBASE-T, is reported under data_rate, since the
    // two are judged together as a pair. The field protocol is named when it is null, a number or
    // missing.
    const Case cases[] = {
        {Json{{"protocol", nullptr}}, "protocol"},
        {Json{{"protocol", 5}}, "protocol"},
        {Json{{"data_rate", nullptr}}, "data_rate"},
        {Json{{"protocol", "NBASE-T"}}, "data_rate"},
        {Json{{"protocol", "IEEE"}}, "data_rate"},  // IEEE is 10Gbps only
        {Json{{"data_rate", "10Gbps"}}, "data_rate"},
        {Json{{"language", "de"}}, "language"},
        {Json{{"language", nullptr}}, "language"},
        {Json{{"pair1_2_select", 2}}, "pair1_2_select"},
        {Json{{"scope_ip", Json::array()}}, "scope_ip"},
        {Json{{"save_csv_files", "yes"}}, "save_csv_files"},
        {Json{{"repeat_count", 1.5}}, "repeat_count"},
    };
    for (const auto& c : cases) {
        Json config = sound;
        // One key is replaced in a sound copy, so the field reported can only come from that
        // change.
        config.update(c.change);
        auto problem = kesta::config::config_save_problem(config);
        ASSERT_TRUE(problem) << c.change.dump();
        EXPECT_EQ(problem->field, c.field) << c.change.dump();
    }
    Json without = sound;
    without.erase("protocol");
    EXPECT_EQ(kesta::config::config_save_problem(without)->field, "protocol");
    EXPECT_EQ(kesta::config::config_save_problem(Json::array())->field, "");
}

// Each kind would trip a plain read in its own way: a FIFO without a writer blocks at opening,
// /dev/zero never ends, and the last is a valid [] padded with zero bytes to 64 MiB.
TEST_F(ConfigStoreTest, SpecialOrOversizedProjectFilesAreKeptAsideAndReadAsMissing) {
    namespace cfg = kesta::config;
    fs::create_directories(config_file().parent_path());
    auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
    auto zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
    auto huge = [](const fs::path& p) {
        kesta::util::write_text_file_atomic(p, "[]");
        fs::resize_file(p, 64 * 1024 * 1024);
    };
    const fs::path offline = dir.path() / cfg::OFFLINE_DATA_FILE;
    using Make = std::function<void(const fs::path&)>;
    // The symlink pass can only make its links because the FIFOs of the pass before were moved
    // away: create_symlink fails on a path that is taken.
    for (const Make& make : std::vector<Make>{fifo, zero, huge}) {
        for (const fs::path& file : {config_file(), items_file(), offline})
            make(file);
        EXPECT_EQ(store.load_config(false), (Json{{"language", "zh"}}));
        EXPECT_EQ(store.load_items(false), Json::array());
        EXPECT_EQ(store.load_offline_data()["A"], Json::object());
        for (const fs::path& file : {config_file(), items_file(), offline})
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file << " kept aside";
    }
    // Three of each in the same second or so, each under its own name.
    std::size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(config_file().parent_path()))
        aside += entry.path().filename().string().find(".corrupt-") != std::string::npos;
    // Three kinds times three files; a name used twice would have replaced an earlier file and
    // lowered the count.
    EXPECT_EQ(aside, 9u);
}
