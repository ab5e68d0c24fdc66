/*
 * Checks which stored engine secrets survive a load and which are replaced, which forms the
 * service takes, and how a secret is read from a configuration and text folded to one line. Most
 * loading tests work in temporary folders, where engine.secret is the only state carried between
 * calls. A second load of the same folder therefore shows what the first one left there.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helper/tunnel/engine.h"
#include "tests/support/paths.h"

namespace velor {
namespace {

// The form of a newly made secret. It is narrower than acceptableEngineSecret, which also takes
// capitals and 128 digits.
bool lowerHex48(const std::string& s) {
    if (s.size() != 48) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TEST(EngineSecret, KeptOrReplaced) {
    struct Case {
        const char* name;
        std::string stored;  // "-" for no file
        bool kept;
    };
    // Length and alphabet both decide: 48 digits followed by a line end are 49 bytes, so that file
    // is replaced, not trimmed.
    std::vector<Case> cases{
        {"no file", "-", false},
        {"48 lowercase digits", std::string(48, 'a'), true},
        {"128 mixed-case digits", std::string(64, 'A') + std::string(64, '0'), true},
        {"31 bytes", std::string(31, 'a'), false},
        {"32 bytes the service refuses", std::string(32, 'a'), false},
        {"48 digits and a line end", std::string(48, 'a') + "\n", false},
        {"49 digits", std::string(49, 'a'), false},
        {"130 digits", std::string(130, 'a'), false},
        {"not hexadecimal", std::string(48, 'g'), false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        if (c.stored != "-") test::writeFile(dir / "engine.secret", c.stored);
        std::string got = loadEngineSecret(dir.path());
        if (c.kept) {
            EXPECT_EQ(got, c.stored) << c.name;
            continue;
        }
        EXPECT_TRUE(lowerHex48(got)) << c.name << ": " << got;
        EXPECT_EQ(test::readFile(dir / "engine.secret"), got) << c.name;
        struct stat st{};
        ASSERT_EQ(stat((dir / "engine.secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        // Loading again must return the stored secret, or each load would change it.
        EXPECT_EQ(loadEngineSecret(dir.path()), got) << c.name << ": the new secret is kept";
    }
}

TEST(EngineSecret, FreshSecretsDiffer) {
    test::TempDir a, b;
    EXPECT_NE(loadEngineSecret(a.path()), loadEngineSecret(b.path()));
}

TEST(EngineSecret, UnwritableFolderStillGivesASecret) {
    // Nothing can be stored in a folder that does not exist, yet the caller still gets a usable
    // secret.
    EXPECT_TRUE(lowerHex48(loadEngineSecret("/nonexistent/velor")));
}

TEST(EngineSecret, ServiceForm) {
    EXPECT_TRUE(acceptableEngineSecret(std::string(48, 'f')));
    EXPECT_TRUE(acceptableEngineSecret(std::string(128, 'F')));
    EXPECT_FALSE(acceptableEngineSecret(std::string(47, 'f')));
    EXPECT_FALSE(acceptableEngineSecret(std::string(49, 'f')));
    EXPECT_FALSE(acceptableEngineSecret(std::string(130, 'f')));
    EXPECT_FALSE(acceptableEngineSecret(std::string(47, 'f') + "x"));
}

TEST(EngineDocument, SecretAndOneLine) {
    EXPECT_EQ(secretFromConfig(R"({"experimental":{"clash_api":{"secret":"abc"}}})"), "abc");
    // A missing key, a value of the wrong type and text that does not parse all give an empty
    // secret, not an exception.
    EXPECT_EQ(secretFromConfig(R"({"experimental":{}})"), "");
    EXPECT_EQ(secretFromConfig(R"({"experimental":[1]})"), "");
    EXPECT_EQ(secretFromConfig("not json"), "");
    EXPECT_EQ(oneLine("  default 192.168.1.1 en0\n  nameserver[0] : 1.1.1.1\n"),
              "default 192.168.1.1 en0 ; nameserver[0] : 1.1.1.1 ;");
    // Each line end becomes " ;" and a run of blanks one space. A space after the semicolon comes
    // from the next line's indent, so there is none before c.
    EXPECT_EQ(oneLine("a\t\tb\n\nc"), "a b ; ;c");
}

}  // namespace
}  // namespace velor
