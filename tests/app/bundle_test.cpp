// The bundle stand-in: what the application reads of it, and the one the
// build lays out beside the executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/platform/bundle.h"
#include "buildinfo/settings.h"
#include "tests/support/paths.h"

namespace velor::app {
namespace {

// Lays out small bundle folders with different Info.json files and checks the identifier, version
// and resource paths loadBundle gets from them. The cases show one rule: what is absent is
// tolerated, what is malformed is not. A missing file or key or a null identifier loads with an
// empty value, while a wrong type, a non-object, an oversized file or a missing folder refuses the
// whole bundle. The second test runs the same loader on the bundle beside the built executable.
TEST(Bundle, ReadsInfo) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder)> layOut;  // folder exists unless removed here
        bool loads;
        std::optional<std::string> identifier;
        std::string version;
    } cases[] = {
        {"full", [](const std::string& f) {
             test::writeFile(f + "/Info.json", R"({"CFBundleIdentifier": "org.example.a", "CFBundleVersion": "7"})");
         },
         true, "org.example.a", "7"},
        {"no Info.json", [](const std::string&) {}, true, std::nullopt, ""},
        {"no identifier", [](const std::string& f) { test::writeFile(f + "/Info.json", R"({"CFBundleVersion": "99"})"); },
         true, std::nullopt, "99"},
        {"null identifier",
         [](const std::string& f) { test::writeFile(f + "/Info.json", R"({"CFBundleIdentifier": null})"); }, true,
         std::nullopt, ""},
        {"identifier of the wrong type",
         [](const std::string& f) { test::writeFile(f + "/Info.json", R"({"CFBundleIdentifier": 1})"); }, false,
         std::nullopt, ""},
        {"version as a number",
         [](const std::string& f) { test::writeFile(f + "/Info.json", R"({"CFBundleVersion": 12})"); }, false,
         std::nullopt, ""},
        {"not JSON", [](const std::string& f) { test::writeFile(f + "/Info.json", "<plist/>"); }, false, std::nullopt,
         ""},
        {"not an object", [](const std::string& f) { test::writeFile(f + "/Info.json", "[]"); }, false, std::nullopt,
         ""},
        {"too large",
         [](const std::string& f) {
             // Well-formed JSON of 7 + 100000 + 2 = 100009 bytes, so only its size can be the
             // reason for the refusal.
             test::writeFile(f + "/Info.json", R"({"x": ")" + std::string(100000, 'x') + R"("})");
         },
         false, std::nullopt, ""},
        {"no folder", [](const std::string& f) { std::filesystem::remove_all(f); }, false, std::nullopt, ""},
        {"a file, not a folder",
         [](const std::string& f) {
             // The loop has already made a folder at this path, and it must go before a file can
             // take its place.
             std::filesystem::remove_all(f);
             test::writeFile(f, "");
         },
         false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        std::string folder = dir / "velor.bundle";
        std::filesystem::create_directories(folder);
        c.layOut(folder);
        auto b = loadBundle(folder);
        ASSERT_EQ(b.has_value(), c.loads) << c.name;
        if (!c.loads) continue;
        EXPECT_EQ(b->identifier, c.identifier) << c.name;
        EXPECT_EQ(b->version, c.version) << c.name;
        // A present identifier is used as it stands; the built-in one steps in only when there is
        // none.
        EXPECT_EQ(b->identifierOrFallback(), c.identifier.value_or("com.mossbanker.velor")) << c.name;
        // None of these folders holds a helper, so resource only forms the path and does not ask
        // whether the file exists.
        EXPECT_EQ(b->resource("helper"), folder + "/Resources/helper") << c.name;
    }
}

TEST(Bundle, TheBuildsBundleBesideTheExecutable) {
    std::string exe = test::binDir() + "/velor";
    EXPECT_EQ(bundleFolderOf(exe), exe + ".bundle");
    auto b = loadBundle(bundleFolderOf(exe));
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->identifier, "com.mossbanker.velor");
    // The same build number the shipped helper carries.
    EXPECT_EQ(b->version, build::updateBuild);
    for (const char* name : {"helper", "netcore", "channels.json"})
        EXPECT_TRUE(std::filesystem::is_regular_file(b->resource(name))) << name;
    // canonical resolves links, so the bundle may link to the helper, but a separate copy would
    // fail here.
    EXPECT_EQ(std::filesystem::canonical(b->resource("helper")), std::filesystem::canonical(test::binDir() + "/helper"));
    // With exceptions off, bad input gives a discarded value. That is not an object, so a broken
    // file fails the next assertion instead of throwing.
    auto channels = nlohmann::json::parse(test::readFile(b->resource("channels.json")), nullptr, false);
    ASSERT_TRUE(channels.is_object());
    EXPECT_TRUE(channels["channels"].is_array());
}

}  // namespace
}  // namespace velor::app
