/*
 * Saves and reloads instrument identities through a ConfigStore rooted in a temporary directory,
 * comparing both the answers and the JSON file left on disk. The tests cover a missing file, a
 * partly filled one, unreadable text, JSON that is not an object, and a path that cannot be
 * written. Key order is part of the contract, so several checks compare the serialized text or
 * walk the iterator.
 */
#include "config/device_store.hpp"

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "config/constants.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace cfg = kesta::config;
using kesta::util::Json;

namespace {

class DeviceStoreTest : public ::testing::Test {
  protected:
    // Declared before the store, which is constructed from its path; members are initialised in
    // declaration order.
    TempDir dir;
    cfg::ConfigStore store{dir.path()};
    std::filesystem::path file() const { return dir.path() / cfg::DEVICE_FILE; }
    // Dereferences the result unchecked, so call it only once the file is known to hold valid
    // JSON.
    Json on_disk() const { return *kesta::util::read_json_file(file()); }
};

TEST_F(DeviceStoreTest, NoFileReadsAsSixteenEmptyTextsAndCreatesNothing) {
    const Json info = cfg::load_device_info(store);
    // Fatal on purpose: the loop below advances the iterator 16 times, 4 devices by 4 fields, and
    // would run past the end of a shorter object.
    ASSERT_EQ(info.size(), 16u);
    auto it = info.begin();
    for (const char* device : {"scope", "vna", "rsa", "awg"})
        for (const char* field : {"manufacturer", "model", "serial", "version"}) {
            EXPECT_EQ(it.key(), std::string(device) + "_" + field);
            EXPECT_EQ(it.value(), "");
            ++it;
        }
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::exists(file().parent_path()));
}

TEST_F(DeviceStoreTest, SaveAddsNewKeysAfterExistingOnes) {
    kesta::util::write_json_file(file(), Json{{"scope_model", "S1"}, {"scope_serial", "1"}});
    ASSERT_TRUE(cfg::save_vna_info(store, "KESTA", "V9", "42", "1.0"));
    // Comparing the dumps instead of the objects makes a changed key order fail.
    EXPECT_EQ(on_disk().dump(), (Json{{"scope_model", "S1"},
                                      {"scope_serial", "1"},
                                      {"vna_manufacturer", "KESTA"},
                                      {"vna_model", "V9"},
                                      {"vna_serial", "42"},
                                      {"vna_version", "1.0"}})
                                    .dump());
    // An existing key keeps its place when it changes.
    ASSERT_TRUE(cfg::save_scope_info(store, "M", "S2"));
    const Json again = on_disk();
    EXPECT_EQ(again.begin().key(), "scope_model");
    EXPECT_EQ(again["scope_model"], "S2");
    // Arguments left out are saved as empty text, so the earlier serial "1" is wiped, not kept.
    EXPECT_EQ(again["scope_serial"], "");
    EXPECT_EQ(again.back(), "");  // scope_version, added last
}

TEST_F(DeviceStoreTest, InvalidJsonReadsAsDefaultAndIsReplacedBySave) {
    kesta::util::write_text_file_atomic(file(), "{broken");
    EXPECT_EQ(cfg::load_device_info(store), cfg::default_device_info());
    ASSERT_TRUE(cfg::save_awg_info(store, "KESTA", "A1", "7", "2"));
    Json expected = cfg::default_device_info();
    expected["awg_manufacturer"] = "KESTA";
    expected["awg_model"] = "A1";
    expected["awg_serial"] = "7";
    expected["awg_version"] = "2";
    EXPECT_EQ(on_disk(), expected);
}

TEST_F(DeviceStoreTest, NonObjectFileMakesEverySaveFailAndStaysUnchanged) {
    const std::string content = "[\"scope\", 1]";
    kesta::util::write_text_file_atomic(file(), content);
    // Loading hands the array back as it is; the refusal happens in the save and clear calls.
    EXPECT_EQ(cfg::load_device_info(store), Json::parse(content));
    EXPECT_FALSE(cfg::save_scope_info(store, "a", "b", "c", "d"));
    EXPECT_FALSE(cfg::save_rsa_info(store));
    EXPECT_FALSE(cfg::clear_device_info(store));
    EXPECT_EQ(kesta::util::read_text_file(file()), content);
}

TEST_F(DeviceStoreTest, ClearKeepsOtherKeys) {
    kesta::util::write_json_file(file(), Json{{"note", "bench 3"}, {"rsa_model", "R5"}});
    ASSERT_TRUE(cfg::clear_device_info(store));
    const Json info = on_disk();
    // The 16 device keys plus the unrelated note.
    EXPECT_EQ(info.size(), 17u);
    EXPECT_EQ(info["note"], "bench 3");
    EXPECT_EQ(info["rsa_model"], "");
}

TEST_F(DeviceStoreTest, WriteFailureAnswersFalse) {
    // Creating a folder below the file's own path turns that path into a non-empty directory, so
    // no file can be written there.
    std::filesystem::create_directories(file() / "blocked");
    EXPECT_FALSE(cfg::save_scope_info(store, "a"));
    EXPECT_FALSE(cfg::save_device_info(store, Json::array()));
}

}  // namespace
