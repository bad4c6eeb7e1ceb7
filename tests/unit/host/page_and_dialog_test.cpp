/*
 * Checks how a page template is filled from a config object, and which zenity command lines the
 * open and save dialogs build. The dialog tests compare argument lists and start no dialog. The
 * last test removes DISPLAY for the whole process and does not put it back.
 */
#include <gtest/gtest.h>

#include "host/dialogs.hpp"
#include "host/page_template.hpp"

namespace kesta::host {

TEST(PageTemplate, FillsTheKnownPlaceholdersOnly) {
    util::Json config = {{"language", "zh"}, {"scope_ip", "1.2.3.4"}, {"note", "</script><b>"}};
    std::string page =
        "<script>const C = {{ config|tojson }}; const M = {{kesta_os_mode}};</script>"
        "<p>{{ config.scope_ip }}|{{ config.note }}|{{ config.missing }}|{{ other }}|{{ open";
    std::string out = render_page_template(page, config, true);
    EXPECT_EQ(out,
              "<script>const C = {\"language\":\"zh\",\"scope_ip\":\"1.2.3.4\",\"note\":"
              "\"\\u003c/script\\u003e\\u003cb\\u003e\"}; const M = true;</script>"
              "<p>1.2.3.4|&lt;/script&gt;&lt;b&gt;||{{ other }}|{{ open");
}

TEST(Dialogs, OpenDialogFilterFollowsTheFileType) {
    struct Case {
        const char* type;
        const char* title;
        const char* filter;
    };
    for (auto c : {Case{"s2p", "--title=选择波形文件", "--file-filter=S2P文件 | *.s2p"},
                   Case{"csv", "--title=选择波形文件", "--file-filter=CSV文件 | *.csv"},
                   Case{"project", "--title=选择工程文件", "--file-filter=工程文件 | *.project"},
                   Case{"bin", "--title=选择波形文件", "--file-filter=二进制文件 | *.bin"},
                   Case{"whatever", "--title=选择波形文件", "--file-filter=二进制文件 | *.bin"}}) {
        // An unknown type gets the same title and filter as bin.
        auto cmd = file_dialog_command(c.type);
        std::vector<std::string> expected{"zenity", "--file-selection", c.title, c.filter,
                                          "--file-filter=所有文件 | *.*"};
        EXPECT_EQ(cmd.argv, expected) << c.type;
    }
}

TEST(Dialogs, SaveDialogNameAndExtension) {
    struct Case {
        const char* format;
        const char* name;
        bool both;
        const char* filename_arg;
        const char* extension;
        std::size_t filters;
    };
    for (auto c : {Case{"html", "report", false, "--filename=report.html", ".html", 2},
                   Case{"pdf", "report", false, "--filename=report.pdf", ".pdf", 2},
                   Case{"pdf", "a.pdf", false, "--filename=a.pdf", ".pdf", 2},
                   Case{"pdf", "x", true, "--filename=x.html", ".html", 3},
                   Case{"docx", "x", false, "--filename=x", "", 1}}) {
        auto cmd = save_dialog_command(c.format, c.name, c.both);
        EXPECT_EQ(cmd.argv[4], c.filename_arg) << c.format;
        EXPECT_EQ(cmd.default_extension, c.extension) << c.format;
        // Five fixed arguments come before the filters, so html with 2 filters gives 7 and docx
        // with 1 gives 6.
        EXPECT_EQ(cmd.argv.size(), 5 + c.filters) << c.format;
        EXPECT_EQ(cmd.argv[3], "--title=保存报告");
    }
}

// Without a display the call must return an empty string and not wait for a user.
TEST(Dialogs, WithoutDisplayTheOpenDialogsAnswerEmptyAtOnce) {
    ::unsetenv("DISPLAY");
    EXPECT_EQ(browse_for_file("bin"), "");
    EXPECT_EQ(browse_for_folder("选择导出目录"), "");
}

}  // namespace kesta::host
