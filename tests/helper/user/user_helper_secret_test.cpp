#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "helper/tunnel/engine.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

TEST(UserHelperSecret, CreatedOnceKeptPrivateAndReused) {
    test::TempDir dir;
    std::string first = loadEngineSecret(dir.path());
    EXPECT_TRUE(std::regex_match(first, std::regex("^[0-9a-f]{48}$"))) << first;
    struct stat st{};
    ASSERT_EQ(::stat((dir / "engine.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadEngineSecret(dir.path()), first);

    // Only what the service accepts (48 to 128 hexadecimal digits) is kept;
    // anything else would block every start, so it is replaced.
    test::writeFile(dir / "engine.secret", "short");
    std::string fresh = loadEngineSecret(dir.path());
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh.size(), 48u);
    test::writeFile(dir / "engine.secret", std::string(32, 'z'));
    std::string replaced = loadEngineSecret(dir.path());
    EXPECT_TRUE(std::regex_match(replaced, std::regex("^[0-9a-f]{48}$"))) << replaced;
    EXPECT_EQ(test::readFile(dir / "engine.secret"), replaced);
    std::string longHex(128, 'a');
    test::writeFile(dir / "engine.secret", longHex);
    EXPECT_EQ(loadEngineSecret(dir.path()), longHex);
    // Two helpers never share a secret by accident.
    test::TempDir other;
    EXPECT_NE(loadEngineSecret(other.path()), fresh);
}

}  // namespace
}  // namespace velor
