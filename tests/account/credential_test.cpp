// The device credential of the system service: its folder, its file's checks,
// and how storing one keeps the route cache in step.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "helper/account/credential.h"
#include "tests/account/service_account_fixture.h"

namespace velor {
namespace {

using test::kToken;
using test::kUser;
using test::ServiceAccountTest;

// The three refusals are told apart by text alone, so the tests compare the whole message. The
// file's text covers its type, owner, mode and size on reading; the token's text covers the bytes
// inside it and, on writing, its length as well.
const std::string kBadFolder = "неверный каталог входа";
const std::string kBadFile = "неверные права файла входа";
const std::string kBadToken = "повреждён ключ входа";

// lstat describes the path itself, so a link put in the file's place would report its own mode and
// not its target's. The mask 07777 keeps the set-id and sticky bits, so a stray one fails the
// comparison too.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(ServiceAccountTest, CredentialPathResolvesRootToTheConsoleUser) {
    // A uid other than 0 is used as given, even while 501 is at the console. Uid 0 has no
    // credential of its own and is replaced by the console user, so root gets 501.token.
    EXPECT_EQ(*credentialPath(app, 502), credentials() + "/502.token");
    EXPECT_EQ(*credentialPath(app, 0), credentials() + "/501.token");
    // With uid 0 at the console there is nobody for root to stand for, and the call must fail
    // rather than name a file 0.token.
    test::processSimRoot().setConsole(0);
    EXPECT_EQ(credentialPath(app, 0).error().message, "нет пользователя Mac для сохранённого входа");
    EXPECT_TRUE(credentialPath(app, 502)) << "a named user needs nobody at the console";
}

TEST_F(ServiceAccountTest, CredentialsFolderIsCreatedPrivateAndKeptSo) {
    // Asking for the path is enough to create the folder; no token has been stored yet.
    ASSERT_TRUE(credentialPath(app, kUser));
    EXPECT_EQ(modeOf(credentials()), 0700u);
    ::chmod(credentials().c_str(), 0755);
    ASSERT_TRUE(credentialPath(app, kUser));
    EXPECT_EQ(modeOf(credentials()), 0700u) << "narrowed again on every use";
}

TEST_F(ServiceAccountTest, CredentialsFolderRefusals) {
    // Declared before the table because its lambdas hold a reference to it and run later, in the
    // loop.
    test::TempDir elsewhere;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a link to another folder", [&] { std::filesystem::create_directory_symlink(elsewhere.path(), credentials()); }},
        {"a file", [&] { test::writeFile(credentials(), "x"); }},
        {"another user's folder",
         [&] {
             std::filesystem::create_directory(credentials());
             // The owner set here is the very user the credential is for, and the folder is still
             // refused. An ASSERT inside a lambda leaves just the lambda, so the checks after
             // prepare() run even if this fails.
             ASSERT_EQ(::chown(credentials().c_str(), kUser, kUser), 0);
         }},
    };
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        // remove_all deletes a link itself and does not follow it, so the folder behind the first
        // case's link survives for the mode check below.
        std::filesystem::remove_all(credentials());
        ::chmod(elsewhere.path().c_str(), 0755);
        prepare();
        // Path, read and write must all refuse with the same message; one that skipped the
        // folder's check would read or store a token through the link.
        EXPECT_EQ(credentialPath(app, kUser).error().message, kBadFolder);
        EXPECT_EQ(readDeviceCredential(app, kUser).error().message, kBadFolder);
        EXPECT_EQ(writeDeviceCredential(app, kUser, kToken, false).error().message, kBadFolder);
        // Using the folder normally narrows its mode to 0700. Done through the link, that would
        // turn this folder's 0755 into 0700.
        EXPECT_EQ(modeOf(elsewhere.path()), 0755u) << "a linked folder is never changed";
    }
}

TEST_F(ServiceAccountTest, ReadingTheCredentialFile) {
    // An absent file and a stored sign-out both give an empty token; the stored flag alone
    // separates them. Token and flag are compared just for rows that expect a successful read.
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> prepare;
        std::string error;  // "PATH" stands for the file; empty: read
        std::string token;
        bool stored;
    };
    test::TempDir elsewhere;
    const std::string outside = elsewhere / "token";
    auto plain = [&](const std::string& data, mode_t mode) {
        // data and mode are parameters of the outer lambda and gone when this one runs, so they
        // are copied; the rest is captured by reference and outlives the loop.
        return [&, data, mode](const std::string& p) {
            storeToken(data);
            ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        };
    };
    // The bounds are exact: 512 bytes pass and 513 fail, and the mode must equal 0600, so even the
    // narrower 0400 is refused. An empty file is valid and means signed out.
    const std::vector<Case> cases = {
        {"no file", [](const std::string&) {}, "", "", false},
        {"a token", plain(kToken, 0600), "", kToken, true},
        {"a stored sign-out", plain("", 0600), "", "", true},
        {"512 bytes", plain(std::string(512, 't'), 0600), "", std::string(512, 't'), true},
        {"513 bytes", plain(std::string(513, 't'), 0600), kBadFile, "", false},
        {"mode 0644", plain(kToken, 0644), kBadFile, "", false},
        {"mode 0400", plain(kToken, 0400), kBadFile, "", false},
        {"another user's file",
         [&](const std::string& p) {
             storeToken(kToken);
             ASSERT_EQ(::chown(p.c_str(), kUser, kUser), 0);
         },
         kBadFile, "", false},
        {"a folder",
         [&](const std::string& p) {
             // This also creates the credentials folder, which the loop has just removed.
             std::filesystem::create_directories(p);
             ::chmod(p.c_str(), 0600);
         },
         kBadFile, "", false},
        {"a FIFO does not hold the reader",
         [&](const std::string& p) {
             // Storing first and removing the file leaves its folder behind, which mkfifo needs
             // because it creates no parents.
             storeToken("");
             std::filesystem::remove(p);
             // A plain open for reading waits on a FIFO until someone opens it for writing, so a
             // reader without care for this would hang here instead of failing.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         kBadFile, "", false},
        {"a link to a private file",
         [&](const std::string& p) {
             storeToken("");
             std::filesystem::remove(p);
             // The target has a good token and gets mode 0600, so it would pass on its own; the
             // link is the one thing left to refuse.
             test::writeFile(outside, kToken);
             ::chmod(outside.c_str(), 0600);
             std::filesystem::create_symlink(outside, p);
         },
         "open PATH: too many levels of symbolic links", "", false},
        {"a line feed in it", plain(std::string(kToken) + "\n", 0600), kBadToken, "", false},
        {"a NUL in it", plain(std::string("tok\0en", 6), 0600), kBadToken, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(credentials());
        c.prepare(tokenPath());
        auto got = readDeviceCredential(app, kUser);
        std::string want = c.error;
        // The 4 is the length of "PATH". The real path depends on the fixture's temporary folder,
        // so it is filled in here.
        if (auto at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, tokenPath());
        if (!test::expectOutcome(got, want, c.name)) continue;
        EXPECT_EQ(got->token, c.token);
        EXPECT_EQ(got->stored, c.stored);
    }
}

TEST_F(ServiceAccountTest, ARefusedFileIsLeftAsItIs) {
    storeToken(kToken);
    ::chmod(tokenPath().c_str(), 0644);
    // Unlike the folder, whose mode is put right on use, a file with the wrong mode is refused and
    // neither narrowed, rewritten nor removed.
    EXPECT_EQ(readDeviceCredential(app, kUser).error().message, kBadFile);
    EXPECT_EQ(modeOf(tokenPath()), 0644u);
    EXPECT_EQ(test::readFile(tokenPath()), kToken);
}

TEST_F(ServiceAccountTest, WritingRefusesInvalidTokensAndStoresNothing) {
    // The explicit length 3 keeps the NUL and the b after it; without it the string would end at
    // "a" and be a valid token.
    for (const std::string& token : {std::string(513, 't'), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(token.size());
        // The call claims a fresh sign-in, which for a valid token would also write a route cache.
        // Finding neither file shows that the token is checked before anything is stored.
        EXPECT_EQ(writeDeviceCredential(app, kUser, token, true).error().message, kBadToken);
        EXPECT_FALSE(std::filesystem::exists(tokenPath()));
        EXPECT_FALSE(routeExists());
    }
}

TEST_F(ServiceAccountTest, WrittenCredentialIsPrivateAndExact) {
    // The longest token allowed, written by uid 0, must land in the console user's file, which is
    // what tokenPath() names.
    ASSERT_TRUE(writeDeviceCredential(app, 0, std::string(512, 'x'), false)) << "root writes for the console user";
    EXPECT_EQ(test::readFile(tokenPath()), std::string(512, 'x'));
    EXPECT_EQ(modeOf(tokenPath()), 0600u);
    auto back = readDeviceCredential(app, kUser);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->stored);
    // A link planted in the file's place is replaced, never followed.
    test::TempDir elsewhere;
    const std::string outside = elsewhere / "victim";
    test::writeFile(outside, "keep");
    std::filesystem::remove(tokenPath());
    std::filesystem::create_symlink(outside, tokenPath());
    ASSERT_TRUE(writeDeviceCredential(app, kUser, kToken, false));
    // Writing through the link would have changed this file. Its old text, together with a regular
    // file at the token's path, shows that the link itself was replaced.
    EXPECT_EQ(test::readFile(outside), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(tokenPath()));
    EXPECT_EQ(test::readFile(tokenPath()), kToken);
    for (const auto& e : std::filesystem::directory_iterator(credentials()))
        EXPECT_EQ(e.path().filename().string().rfind(".velor-state-", 0), std::string::npos) << "no temporary left";
}

TEST_F(ServiceAccountTest, StoringACredentialKeepsTheRouteCacheInStep) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the stored credential; none: no file
        std::string token;
        bool fresh;
        // The outcome follows from two questions. An unchanged token keeps the cache, fresh or
        // not. A changed one leaves a pending cache if it is non-empty and from a fresh sign-in,
        // and otherwise no cache at all.
        enum { kept, removed, pendingWritten } route;
    };
    const std::vector<Case> cases = {
        {"sign-out", std::string(kToken), "", false, Case::removed},
        {"sign-out right after a sign-in", std::string(kToken), "", true, Case::removed},
        {"the same token again", std::string(kToken), kToken, false, Case::kept},
        {"the same token from a fresh sign-in", std::string(kToken), kToken, true, Case::kept},
        {"a fresh sign-in", std::string("old-token"), kToken, true, Case::pendingWritten},
        {"a fresh sign-in, nothing stored", std::nullopt, kToken, true, Case::pendingWritten},
        {"another token without a sign-in", std::string("old-token"), kToken, false, Case::removed},
        {"the first move of a stored token", std::nullopt, kToken, false, Case::removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(credentials());
        if (c.before) storeToken(*c.before);
        // The row before may have removed or replaced the cache, so each row starts from a full
        // one.
        storeRoute(current());
        const std::string routeBefore = test::readFile(routePath());
        // Moving the clock makes a rewrite visible: a cache saved again would carry a later time
        // and differ from routeBefore, and a pending one must carry the new time.
        clock.advance(std::chrono::seconds(7));
        ASSERT_TRUE(writeDeviceCredential(app, kUser, c.token, c.fresh));
        // Signing out leaves an empty file rather than none, so a later read reports it as stored.
        EXPECT_EQ(test::readFile(tokenPath()), c.token);
        switch (c.route) {
            case Case::kept: EXPECT_EQ(test::readFile(routePath()), routeBefore); break;
            case Case::removed: EXPECT_FALSE(routeExists()); break;
            case Case::pendingWritten: {
                auto cache = decodeCenterRoute(test::readFile(routePath()));
                ASSERT_TRUE(cache) << cache.error().message;
                EXPECT_TRUE(cache->Pending);
                EXPECT_EQ(cache->Owner, kUser);
                // The pending cache is bound to the new token and takes over neither serial nor
                // channel from the old route, which belonged to another credential.
                EXPECT_EQ(cache->Binding, updateTokenBinding(c.token));
                EXPECT_EQ(cache->Serial, 0);
                EXPECT_EQ(cache->SavedAt, unixSeconds(now()));
                EXPECT_EQ(cache->Channel, Channel{});
                EXPECT_EQ(modeOf(routePath()), 0600u);
                break;
            }
        }
    }
}

TEST_F(ServiceAccountTest, RootSignsInForTheConsoleUser) {
    ASSERT_TRUE(writeDeviceCredential(app, 0, kToken, true));
    EXPECT_EQ(test::readFile(tokenPath()), kToken);
    auto cache = decodeCenterRoute(test::readFile(routePath()));
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->Owner, kUser) << "the cache belongs to the user, not to root";
    test::processSimRoot().setConsole(0);
    EXPECT_EQ(writeDeviceCredential(app, 0, kToken, true).error().message, "нет пользователя Mac для сохранённого входа");
}

}  // namespace
}  // namespace velor
