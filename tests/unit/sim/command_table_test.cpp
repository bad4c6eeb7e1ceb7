// The command table lists what the station sends: every command of every
// script is in it, the simulated instruments answer each of its entries (and
// more, as real families do), every entry says whether the references
// confirm it and what happens when a unit refuses it, and running every
// script on the simulated lab leaves every error queue empty.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesta-sim/sim_lab.hpp"
#include "tests/unit/script_placeholders.hpp"
#include "tests/unit/test_dir.hpp"
#include "util/json_file.hpp"

namespace kesta::sim {
namespace {

using util::Json;

const std::vector<std::string> kKinds = {"scope", "vna", "rsa", "awg"};

Json resource(const char* name) {
    auto json = util::read_json_file(source_dir() / "Resources" / name);
    return json ? *json : Json::object();
}

std::string strip_colon(std::string_view s) {
    if (!s.empty() && s.front() == ':') s.remove_prefix(1);
    return std::string(s);
}

// The forms of the table for one kind, as ScpiTable patterns ("CHANnel#:SCALe?").
std::set<std::string> table_forms(const Json& table, const std::string& kind) {
    std::set<std::string> forms;
    for (const char* group : {"common", kind.c_str()}) {
        for (const auto& entry : table.value(group, Json::array())) {
            // "<n>" in the table is "#" in the simulator's patterns.
            const std::string header = strip_colon(entry.value("header", ""));
            std::string base;
            for (std::size_t i = 0; i < header.size(); ++i) {
                const bool suffix = header.compare(i, 3, "<n>") == 0;
                base += suffix ? '#' : header[i];
                if (suffix) i += 2;
            }
            if (!base.empty() && base.back() == '?') base.pop_back();
            if (entry.contains("set")) forms.insert(base);
            if (entry.contains("query")) forms.insert(std::string(base).append("?"));
        }
    }
    return forms;
}

std::map<std::string, Identity> identities() {
    std::map<std::string, Identity> ids;
    for (const auto& k : kKinds)
        ids[k] = {"KESTA", std::string("M-").append(k), "S", "1"};
    return ids;
}

TEST(CommandTable, EveryEntryIsAnsweredAndSaysWhetherItIsConfirmed) {
    const Json table = resource("scpi_commands.json");
    SimLab lab(identities(), 1);
    for (const auto& kind : kKinds) {
        std::set<std::string> handled;
        for (const auto& p : lab.instrument(kind)->table().patterns())
            handled.insert(strip_colon(p));
        for (const auto& f : table_forms(table, kind))
            EXPECT_TRUE(handled.count(f)) << kind << " has no handler for " << f;
        for (const auto& entry : table.value(kind, Json::array())) {
            ASSERT_TRUE(entry.contains("confirmed")) << entry.dump();
            if (!entry["confirmed"].get<bool>()) {
                EXPECT_FALSE(entry.value("if_refused", "").empty()) << entry.dump();
            }
        }
    }
}

// Nothing the station sends is what its families lack.
TEST(CommandTable, NoEntryIsACommandTheFamilyLacks) {
    const Json table = resource("scpi_commands.json");
    for (const AbsentCommand& absent : ABSENT_COMMANDS) {
        for (const auto& form : table_forms(table, std::string(absent.kind)))
            EXPECT_NE(form, strip_colon(absent.pattern)) << absent.kind;
    }
}

// Which instrument a script of the test definition file goes to.
std::string kind_of(const std::string& container, const std::string& key) {
    if (key.find("awg") != std::string::npos) return "awg";
    if (container == "TEMPLATE_TM_5_RL") return "vna";
    if (key.size() > 4 && key.compare(key.size() - 4, 4, "_rsa") == 0) return "rsa";
    return "scope";
}

bool is_pseudo(const std::string& command) {
    std::string upper;
    for (char c : command)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* p : {"DELAY:", "READWAVE:", "READWAVEDATA:", "SAVEDIFF:", "READPICTURE:",
                          "READVALUE:", "READSDATA:", "READXVALUES:", "WAIT_VNA_DONE",
                          "WAIT_RSA_DONE", "READ_RSA_DATA:", "CHECK_VNA_CORRECTION"})
        if (upper.rfind(p, 0) == 0) return true;
    return false;
}

// The instrument command a pseudo-command that carries one sends.
std::string carried(const std::string& command) {
    if (command.rfind("DIGITIZE:", 0) == 0) return ":DIGitize " + command.substr(9);
    if (command.rfind("OPTIONAL:", 0) == 0) return command.substr(9);
    return command;
}

// Placeholders as the executor fills them (10 Gbps, default channels).
std::string filled(std::string text) {
    for (const auto& [from, to] : script_placeholder_values(10, "PAIR_A_TM_2_MASTER"))
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, from.size(), to);
    return text;
}

struct Script {
    std::string where, kind;
    std::vector<std::string> commands;
};

std::vector<Script> every_script() {
    std::vector<Script> out;
    const Json texts = resource("ui_texts.json");
    auto take = [&](const std::string& container, const std::string& key, const Json& value) {
        if (!value.is_array()) return;
        Script s{std::string(container).append(".").append(key), kind_of(container, key), {}};
        for (const auto& c : value)
            if (c.is_string() && !is_pseudo(c.get<std::string>()))
                s.commands.push_back(filled(carried(c.get<std::string>())));
        out.push_back(std::move(s));
    };
    for (const auto& [key, value] : texts.items()) {
        if (key == "START_TEST_SCPI_TEMPLATE" || key.rfind("default_scpi", 0) == 0)
            take("", key, value);
        if (key.rfind("TEMPLATE_", 0) == 0 && value.is_object())
            for (const auto& [field, script] : value.items())
                if (field.rfind("scpi_", 0) == 0) take(key, field, script);
    }
    return out;
}

TEST(CommandTable, EveryScriptCommandIsInTheTable) {
    const Json table = resource("scpi_commands.json");
    std::map<std::string, ScpiTable> documented;
    for (const auto& kind : kKinds)
        for (const auto& form : table_forms(table, kind))
            documented[kind].add(form, [](const ScpiCall&) { return std::nullopt; });
    const auto scripts = every_script();
    EXPECT_GT(scripts.size(), 60u);
    for (const auto& s : scripts) {
        for (const auto& command : s.commands) {
            if (command == "WAIT_OPC") continue;
            const std::string header = command.substr(0, command.find(' '));
            EXPECT_TRUE(documented[s.kind].find(header)) << s.where << ": " << command;
        }
    }
}

// Scripts run one after the other on one lab, as a test would run them, and
// the instruments complain about nothing (arguments included).
TEST(CommandTable, EveryScriptRunsOnTheSimulatedBenchWithoutAnError) {
    SimLab lab(identities(), 1);
    ASSERT_EQ(lab.control("MODE PAIR_A_TM_4_P1_NONLINEAR"), "OK");
    for (const auto& s : every_script()) {
        auto instrument = lab.instrument(s.kind);
        for (const auto& command : s.commands) {
            // The executor waits here for the instrument's work.
            if (command == "WAIT_OPC") {
                std::this_thread::sleep_until(instrument->busy_until());
                continue;
            }
            // Acquisitions are kept short here; the real length is the scripts' own.
            if (command.find(":ACQuire:POINts") != std::string::npos) {
                instrument->execute(":ACQuire:POINts 20000");
                continue;
            }
            instrument->execute(command);
            for (const auto& e : instrument->errors())
                ADD_FAILURE() << s.where << ": " << command << " gives " << e.text();
            instrument->execute("*CLS");
        }
    }
}

}  // namespace
}  // namespace kesta::sim
