#include <cairo.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

namespace {

// Pango, Cairo and fontconfig keep process-wide font caches that the leak
// checker would report at exit; release them once the tests are done.
class FontCacheCleanup : public ::testing::Environment {
  public:
    void TearDown() override {
        pango_cairo_font_map_set_default(nullptr);
        cairo_debug_reset_static_data();
    }
};

const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new FontCacheCleanup);

}  // namespace

// What remains are caches held inside the font libraries for the life of the
// process; the leak checker of the sanitizer build is told so.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcairo.so\nleak:libfontconfig.so\n";
}
