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

    // A file too short to be a secret is replaced; a long enough one is kept as it is.
    test::writeFile(dir / "engine.secret", "short");
    std::string fresh = loadEngineSecret(dir.path());
    EXPECT_NE(fresh, first);
    EXPECT_EQ(fresh.size(), 48u);
    std::string kept(32, 'z');
    test::writeFile(dir / "engine.secret", kept);
    EXPECT_EQ(loadEngineSecret(dir.path()), kept);
    // Two helpers never share a secret by accident.
    test::TempDir other;
    EXPECT_NE(loadEngineSecret(other.path()), fresh);
}

}  // namespace
}  // namespace velor
