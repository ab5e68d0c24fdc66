// Ops "credential_read", "credential_write" and "profile" through a running
// service: what each refuses for the console user and for root, and how a
// stored credential keeps the route cache in step.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/account/service_relay_fixture.h"

namespace velor {
namespace {

using nlohmann::json;
using test::kConsoleUser;
using test::kDeviceToken;
using test::kNodeUnavailable;
using test::RelayService;

// Expected when root acts while nobody owns the console: root has no stored sign-in of its own
// here and works on the console user's.
const std::string kNoConsole = "нет пользователя Mac для сохранённого входа";

// Builds the command that stores a sign-in. An empty token leaves the member out altogether, which
// the service takes as a sign-out; fresh_login is likewise present only when true.
json credentialWrite(const std::string& token, bool fresh) {
    json c{{"op", "credential_write"}, {"index", 0}};
    if (!token.empty()) c["token"] = token;
    if (fresh) c["fresh_login"] = true;
    return c;
}

// Each case starts from an empty credentials folder, prepares its state, sends one command and, if
// that succeeded, reads the result back.
TEST_F(RelayService, CredentialReadAndWriteForTheConsoleUserAndRoot) {
    struct Case {
        const char* name;
        uid_t peer;
        std::function<void()> prepare;
        json cmd;
        std::string outcome;      // "ok" or the error
        std::string storedToken;  // what credential_read answers on success
        // Tells "nothing stored" from "a stored sign-out". Both answer with an empty token, but
        // only the second has a file behind it and reports true.
        bool stored;
    };
    // A folder outside the service's state that the links point into. The case lambdas capture it
    // by reference, so it has to outlive the loop, and it is kept across cases for the final
    // check.
    test::TempDir elsewhere;
    const json read{{"op", "credential_read"}, {"index", 0}};
    const std::vector<Case> cases = {
        {"nothing stored", kConsoleUser, [] {}, read, "ok", "", false},
        {"a stored token", kConsoleUser, [&] { storeToken(); }, read, "ok", kDeviceToken, true},
        {"a stored sign-out", kConsoleUser, [&] { storeToken(""); }, read, "ok", "", true},
        {"root reads the console user's", 0, [&] { storeToken(); }, read, "ok", kDeviceToken, true},
        {"root with nobody at the console", 0, [&] { svc.setConsoleOwner(0); }, read, kNoConsole, "", false},
        {"a file open to all", kConsoleUser, [&] {
             // The token itself is good, so the 0644 mode is the only thing left to refuse.
             storeToken();
             ::chmod(tokenPath().c_str(), 0644);
         }, read, "неверные права файла входа", "", false},
        {"a link in the file's place", kConsoleUser, [&] {
             // storeToken() isn't used in this case, so the folder must be made by hand before a
             // link can be placed in it. The link's target holds a good token: a read that
             // followed it would succeed and fail the case.
             std::filesystem::create_directories(credentials());
             test::writeFile(elsewhere / "token", kDeviceToken);
             std::filesystem::create_symlink(elsewhere / "token", tokenPath());
         }, read, "open " + tokenPath() + ": too many levels of symbolic links", "", false},
        {"a linked folder", kConsoleUser,
         [&] { std::filesystem::create_directory_symlink(elsewhere.path(), credentials()); }, read,
         "неверный каталог входа", "", false},
        {"a write", kConsoleUser, [] {}, credentialWrite(kDeviceToken, false), "ok", kDeviceToken, true},
        {"root writes for the console user", 0, [] {}, credentialWrite(kDeviceToken, true), "ok", kDeviceToken, true},
        {"root writes with nobody at the console", 0, [&] { svc.setConsoleOwner(0); },
         credentialWrite(kDeviceToken, false), kNoConsole, "", false},
        {"a 513-byte token", kConsoleUser, [] {}, credentialWrite(std::string(513, 't'), false),
         "повреждён ключ входа", "", false},
        {"a token with a line feed", 0, [] {}, credentialWrite("a\nb", true), "повреждён ключ входа", "", false},
        {"a write into a linked folder", kConsoleUser,
         [&] { std::filesystem::create_directory_symlink(elsewhere.path(), credentials()); },
         credentialWrite(kDeviceToken, false), "неверный каталог входа", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For a linked folder this removes the link and not what it points to, so the next case
        // starts without credentials while elsewhere keeps its contents.
        std::filesystem::remove_all(credentials());
        // Comes before prepare(), since some cases then clear the console owner and that must not
        // carry over to the next one.
        svc.setConsoleOwner(kConsoleUser);
        c.prepare();
        auto ex = svc.command(c.peer, c.cmd);
        ASSERT_EQ(outcome(ex), c.outcome) << ex.raw;
        if (c.outcome != "ok") {
            // A refusal must not hand out the token along with the error.
            EXPECT_FALSE(ex.reply.contains("token")) << ex.raw;
            continue;
        }
        // Read back as the console user even when root wrote, which shows that root's write landed
        // in that user's file. Members missing from the reply count as an empty token and as not
        // stored.
        auto back = svc.command(kConsoleUser, read);
        EXPECT_EQ(back.reply.value("token", ""), c.storedToken) << back.raw;
        EXPECT_EQ(back.reply.value("token_stored", false), c.stored) << back.raw;
    }
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "501.token")) << "nothing written through a linked folder";
}

// A stored route belongs to a token. Storing the same token leaves it alone, a different token or
// a sign-out deletes it, and a fresh sign-in replaces it with a pending one for the new token.
TEST_F(RelayService, StoringACredentialKeepsTheRouteCacheInStep) {
    struct Case {
        const char* name;
        std::string before;  // the stored token
        json cmd;
        enum { kept, removed, pendingWritten } route;
    };
    const std::vector<Case> cases = {
        {"the same token", kDeviceToken, credentialWrite(kDeviceToken, false), Case::kept},
        {"another token", "old-token", credentialWrite(kDeviceToken, false), Case::removed},
        {"a fresh sign-in", "old-token", credentialWrite(kDeviceToken, true), Case::pendingWritten},
        {"sign-out", kDeviceToken, credentialWrite("", false), Case::removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(credentials());
        storeToken(c.before);
        storeRoute(current(trial()));
        // Taken before the command so that the "kept" case compares bytes: a cache rewritten with
        // any other content, such as a new time, would fail it.
        const std::string before = test::readFile(routePath());
        ASSERT_EQ(outcome(svc.command(kConsoleUser, c.cmd)), "ok");
        switch (c.route) {
            case Case::kept: EXPECT_EQ(test::readFile(routePath()), before); break;
            case Case::removed: EXPECT_FALSE(exists(routePath())); break;
            case Case::pendingWritten: {
                auto cache = decodeCenterRoute(test::readFile(routePath()));
                ASSERT_TRUE(cache);
                EXPECT_TRUE(cache->Pending);
                // The binding must come from the token just written and not from "old-token",
                // which was stored before.
                EXPECT_EQ(cache->Binding, updateTokenBinding(kDeviceToken));
                // The pending cache admits the profile read, through the trial node.
                EXPECT_EQ(outcome(svc.command(kConsoleUser, apiCommand("GET", "/v1/profile", trial()))), kNodeUnavailable);
                break;
            }
        }
    }
}

// Checks first that status lists channels; without that, their absence after the sign-out would
// prove nothing.
TEST_F(RelayService, SignOutDropsTheServicesChannels) {
    auto status = svc.commandOp(kConsoleUser, "status");
    ASSERT_TRUE(status.reply.contains("channels")) << "the lab list is in place: " << status.raw;
    storeToken();
    ASSERT_EQ(outcome(svc.command(kConsoleUser, credentialWrite("", false))), "ok");
    status = svc.commandOp(kConsoleUser, "status");
    EXPECT_FALSE(status.reply.contains("channels")) << status.raw;
    // Signing out leaves an empty token file in place of deleting it, and that is how a later read
    // can report a stored sign-out.
    EXPECT_EQ(test::readFile(tokenPath()), "");
}

// kNodeUnavailable marks the furthest point reached here: the command passed the checks and the
// profile read was tried. The other errors stop earlier, and in either case no channels are
// returned, no owner is bound and the stored list stays as it was.
TEST_F(RelayService, ProfileRefusalsChangeNothing) {
    struct Case {
        const char* name;
        uid_t peer;
        // May edit the command, the service's files or the console owner, so one hook serves all
        // the cases.
        std::function<void(json& cmd)> change;  // of a command that reaches the profile read
        std::string error;
    };
    const std::string listPath = svc.stateDir() + "/bootstrap.json";
    const std::vector<Case> cases = {
        {"the profile read is attempted", kConsoleUser, [](json&) {}, kNodeUnavailable},
        {"root for the console user", 0, [](json&) {}, kNodeUnavailable},
        {"no bootstrap", kConsoleUser, [](json& c) { c.erase("bootstrap"); }, "неверный запрос профиля"},
        {"no token", 0, [](json& c) { c.erase("token"); }, "неверный запрос профиля"},
        {"a line feed in the token", kConsoleUser, [](json& c) { c["token"] = kDeviceToken + "\n"; },
         "неверный запрос профиля"},
        {"a 513-byte token", kConsoleUser, [](json& c) { c["token"] = std::string(513, 't'); }, "неверный запрос профиля"},
        {"a stored list that is no envelope", kConsoleUser, [&](json&) { storePrivate(listPath, "[]"); },
         "повреждён подписанный список помощника"},
        {"an older list than the stored one", kConsoleUser, [&](json&) { storeList(trial(4)); },
         "начальный список устарел или повреждён"},
        {"another token", kConsoleUser, [](json& c) { c["token"] = "other-token"; }, "вход изменился"},
        {"root with nobody at the console", 0, [&](json&) { svc.setConsoleOwner(0); }, kNoConsole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(credentials());
        // A list left by the previous case, such as trial(4), would make the following ones fail
        // on the list and not on their own fault.
        std::filesystem::remove(listPath);
        svc.setConsoleOwner(kConsoleUser);
        storeToken();
        // The stored token matches the command's and the pending route admits the profile read, so
        // an unchanged command gets as far as the node.
        storeRoute(pending());
        json cmd{{"op", "profile"}, {"index", 0}, {"token", kDeviceToken}, {"bootstrap", envelope(trial(3))}};
        c.change(cmd);
        // Read after change(), because two cases store a list of their own there. A missing file
        // counts as "", so a list created by the command would show up as a difference.
        const std::string listBefore = exists(listPath) ? test::readFile(listPath) : "";
        auto ex = svc.command(c.peer, cmd);
        EXPECT_EQ(outcome(ex), c.error);
        EXPECT_FALSE(ex.reply.contains("channels")) << ex.raw;
        EXPECT_FALSE(exists(svc.stateDir() + "/owner.json")) << "no owner bound";
        EXPECT_EQ(exists(listPath) ? test::readFile(listPath) : "", listBefore) << "the stored list stays";
    }
}

}  // namespace
}  // namespace velor
