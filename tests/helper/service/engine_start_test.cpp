// A start command's way to the engine: the checked secret travels beside the
// document built with it, and becomes the service's engine secret only when an
// engine is started with it.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "helper/app.h"
#include "helper/command.h"
#include "helper/service/operations.h"
#include "helper/tunnel/engine.h"
#include "helper/tunnel/engine_config.h"
#include "tests/netcore/documents.h"
#include "tests/support/lab_channel.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor {
namespace {

class EngineStartValues : public ::testing::Test {
protected:
    test::SimRoot root;  // the document's live readings ask the simulated Mac's tools
    test::TempDir dir;
    ServiceApp app;
    const std::string running = std::string(48, 'e');  // the secret of an engine already running

    void SetUp() override {
        app.stateDir = dir.path();
        Config cfg;
        cfg.Interface = "en0";
        cfg.EnginePort = 24080;
        cfg.TrafficPort = 24081;
        cfg.Channels = {test::quicLabChannel("lab-a", "198.51.100.7", "p", "o"),
                        test::quicLabChannel("lab-b", "198.51.100.8", "p", "o")};
        app.cfg = std::make_shared<const Config>(cfg);
        {
            std::lock_guard lk(app.mu);
            app.centerProfileReady = true;
        }
        app.engineSecret = running;
        test::writeFile(dir / "foreign-vpn.json", test::foreignVpnFile());
    }

    static Command start(int64_t index, std::string secret) {
        Command c;
        c.Op = "start";
        c.Index = index;
        c.Secret = std::move(secret);
        return c;
    }
};

TEST_F(EngineStartValues, TheStartCarriesTheCommandsChannelAndSecretWithTheDocumentBuiltForThem) {
    for (const std::string& secret : {std::string(48, 'a'), std::string(128, 'F')}) {
        SCOPED_TRACE(secret.size());
        auto got = daemonEngineConfig(app, start(1, secret));
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->index, 1);
        EXPECT_EQ(got->secret, secret);
        EXPECT_EQ(secretFromConfig(got->document), secret);
        auto built = engineConfig(app, 1, secret);
        ASSERT_TRUE(built) << built.error().message;
        EXPECT_EQ(got->document, *built);
        // Only a started engine takes the new secret: the running one's stays for "select".
        EXPECT_EQ(app.engineSecret, running);
    }
}

TEST_F(EngineStartValues, ARefusedStartLeavesTheEngineSecret) {
    struct Case {
        const char* what;
        Command cmd;
        const char* error;
    };
    Command withSettings = start(0, std::string(48, 'a'));
    withSettings.Config = nlohmann::ordered_json::object();
    for (const Case& c : {
             Case{"secret too short", start(0, std::string(46, 'a')), "повреждён пароль локального управления"},
             Case{"secret not hexadecimal", start(0, std::string(48, 'g')), "повреждён пароль локального управления"},
             Case{"no such channel", start(2, std::string(48, 'a')), "канал не найден"},
             Case{"settings of the caller", withSettings, "произвольные настройки сетевого модуля запрещены"},
         }) {
        auto got = daemonEngineConfig(app, c.cmd);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message, c.error) << c.what;
        EXPECT_EQ(app.engineSecret, running) << c.what;
    }
}

}  // namespace
}  // namespace velor
