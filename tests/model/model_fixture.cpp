/*
 * Builds what a model test runs in: a scripted fake control socket, a transport that records the
 * requests sent to it, and fake ports, all gathered by the constructor into one ports struct.
 * Cores are made from that struct later, so a test adjusts the ports or routes first and asks for
 * a model afterwards. settle() drains the exchanges and the results they post, and
 * modelWithStatus() relies on it to hand back a quiet model in a known state. The body builders at
 * the end write complete JSON replies for the scripted routes.
 */
#include "tests/model/model_fixture.h"

#include <nlohmann/json.hpp>

#include "app/client/helper_socket.h"
#include "tests/support/simroot.h"

namespace velor::test {

ModelTest::ModelTest() {
    // Whatever the model reads of the Mac (the home folder) is the simulated one.
    processSimRoot();
    // The fake and the transport must name the same socket path. The script is empty here and gets
    // its default step at the end of the constructor.
    fake = std::make_unique<FakeControlSocket>(dir / "c.sock", std::vector<FakeStep>{});
    transport = std::make_shared<RecordingTransport>(dir / "c.sock");
    ports.transport = transport;
    ports.alerts = alerts;
    ports.panels = panels;
    ports.loginItem = loginItem;
    ports.reveal = reveal;
    ports.systemLog = systemLog;
    ports.hostName = hostName;
    ports.launcher = std::make_shared<app::SpawnLauncher>();
    ports.notifications = notifications;
    // No tool by default: a scan that is not under test finds nothing to run.
    ports.runTool = [](const platform::ToolRun& run) -> Result<platform::ToolOutput> {
        return fail("fork/exec " + run.path + ": no such file or directory");
    };
    ports.delays = {std::chrono::milliseconds(500), std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
    TestBundleOptions b;
    b.helper.clear();
    bundle = std::make_unique<TestBundle>(b);
    auto loaded = app::loadBundle(bundle->folder());
    // A failed load is recorded with ADD_FAILURE because a fatal assertion returns from its
    // function, which a constructor cannot use.
    if (loaded) ports.bundle = *loaded;
    else ADD_FAILURE() << loaded.error().message;
    // Every reply the tests leave open: a plain 404, as the user helper answers an unknown route.
    fake->setScript({FakeStep::replying(httpReply(404, "404 page not found\n", "Not Found"))});
}

ModelTest::~ModelTest() {
    // The core goes first, so that nothing new is sent while the socket closes under the exchanges
    // still open.
    core_.reset();
    // Exchanges still running end at the fake's close; none may outlive the test.
    fake.reset();
    app::HelperSocket::waitIdle(std::chrono::seconds(30));
}

void ModelTest::makeCore() {
    // Calling this again replaces the core with one made from the ports as they are then, while
    // changes_ goes on from its old count.
    core_ = std::make_unique<app::Core>(ports);
    QObject::connect(core_.get(), &app::Core::changed, [this] { ++changes_; });
}

app::Core& ModelTest::core() {
    if (!core_) makeCore();
    return *core_;
}

void ModelTest::settle(std::chrono::milliseconds limit) {
    // One deadline covers all rounds, so results that keep sending new requests end in a failure
    // instead of an endless loop.
    auto until = std::chrono::steady_clock::now() + patient(limit);
    for (;;) {
        bool idle = pumpUntilTime([] { return app::HelperSocket::inFlight() == 0; }, until);
        // Results are posted before an exchange counts as ended; run them, and
        // whatever they sent in turn.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!idle || std::chrono::steady_clock::now() >= until) {
            ADD_FAILURE() << "exchanges still in flight: " << app::HelperSocket::inFlight();
            return;
        }
        // The results just run may have sent requests of their own, so the count is read again and
        // another round follows unless it is zero.
        if (app::HelperSocket::inFlight() == 0) return;
    }
}

std::unique_ptr<app::Core> ModelTest::modelWithStatus(const std::string& statusJSON) {
    answer("GET /status", 200, statusJSON);
    auto model = std::make_unique<app::Core>(ports);
    auto want = app::decodeStatus(statusJSON);
    EXPECT_TRUE(want) << statusJSON;
    model->launch();
    // Testing want first keeps an undecodable body from being dereferenced; the wait then runs to
    // its limit and fails.
    EXPECT_TRUE(pumpUntil([&] { return want && model->status() == *want; })) << statusJSON;
    // The timers must stop before settle(), or new polls would keep exchanges in flight. The log
    // and alerts are cleared last, once no late result can add to them.
    model->shutdown();
    settle();
    transport->clear();
    alerts->shown.clear();
    return model;
}

std::string statusBody(bool running, bool helper, bool outdated, const std::string& extra) {
    nlohmann::json j = {{"running", running}, {"active", 0},          {"helper", helper},
                        {"helper_outdated", outdated}, {"channels", {"Один", "Два"}}, {"message", ""}};
    // Replaces or adds top-level keys: {"message": "old"} changes the message and leaves the rest.
    // Text that is not JSON throws.
    if (!extra.empty()) j.update(nlohmann::json::parse(extra));
    return j.dump();
}

std::string accountBody(const std::string& deviceId, const std::string& extra) {
    nlohmann::json j = {{"active", true},   {"allow_server_selection", false}, {"bootstrap", true},
                        {"device_id", deviceId}, {"ends_at", 1900000000},     {"error", ""},
                        {"keychain_error", false}, {"pending_credentials", false}, {"plan", "Год"},
                        {"revision", 3},    {"signed_in", true}};
    // A null in extra overwrites the value with null and does not remove the key; a test that
    // needs a key gone has to erase it from the parsed body.
    if (!extra.empty()) j.update(nlohmann::json::parse(extra));
    return j.dump();
}

std::string updateBody(int64_t targetBuild, bool autoUpdate) {
    nlohmann::json j = {{"configured", true}, {"due", false},          {"error", ""},
                        {"required", false},  {"target_build", targetBuild}, {"version", "1.2"},
                        {"notice", ""},       {"paused", false},       {"auto_update", autoUpdate},
                        {"phase", "running"}, {"progress", 0},         {"last_checked_at", 0}};
    return j.dump();
}

}  // namespace velor::test
