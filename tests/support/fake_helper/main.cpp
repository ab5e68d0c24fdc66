// A stand-in for the user helper in a test bundle's resources. It appends
// what happens to it to "fake-helper.jsonl" beside the path it was started
// as: one {"event": "start", "pid": ..., "args": [...]} line, then one
// {"event": "signal", "signal": "TERM"} line per SIGTERM, SIGINT or SIGHUP
// (the first two end it with status 0). When "fake-helper-script.json"
// lies beside it too, it serves that script on the current user's control
// socket while it runs: a JSON array of steps {"reply": raw bytes,
// "delay_ms": n, "answer": bool}, the last one repeating.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/read_file.h"
#include "platform/platform.h"
#include "tests/support/fake_control.h"

namespace {

int recordFd = -1;
volatile sig_atomic_t ending = 0;

void writeLine(const char* line) {
    if (recordFd >= 0) (void)!::write(recordFd, line, std::strlen(line));
}

void onSignal(int sig) {
    // Only async-signal-safe calls here: fixed lines, one write each.
    if (sig == SIGTERM) writeLine("{\"event\":\"signal\",\"signal\":\"TERM\"}\n");
    if (sig == SIGINT) writeLine("{\"event\":\"signal\",\"signal\":\"INT\"}\n");
    if (sig == SIGHUP) writeLine("{\"event\":\"signal\",\"signal\":\"HUP\"}\n");
    if (sig != SIGHUP) ending = 1;
}

std::vector<velor::test::FakeStep> readScript(const std::string& path) {
    std::vector<velor::test::FakeStep> steps;
    auto text = velor::readFileUpTo(path, 1 << 20);
    if (!text) return steps;
    auto j = velor::readJSON(*text);
    if (!j || !j->is_array()) return steps;
    for (const auto& e : *j) {
        if (!e.is_object()) continue;
        auto step = velor::test::FakeStep::replying(e.value("reply", std::string()));
        step.delay = std::chrono::milliseconds(e.value("delay_ms", 0));
        step.answer = e.value("answer", true);
        steps.push_back(std::move(step));
    }
    return steps;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argc > 0 ? argv[0] : "";
    const size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, std::max<size_t>(slash, 1));
    recordFd = ::open((dir + "/fake-helper.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    nlohmann::json start = {{"event", "start"}, {"pid", ::getpid()}, {"args", nlohmann::json::array()}};
    for (int i = 1; i < argc; ++i) start["args"].push_back(argv[i]);
    writeLine((start.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str());

    std::unique_ptr<velor::test::FakeControlSocket> server;
    std::string script = dir + "/fake-helper-script.json";
    if (::access(script.c_str(), R_OK) == 0) {
        auto home = velor::platform::homeDir(::getuid());
        if (home) {
            std::string folder = *home + "/Library/Application Support/Velor";
            std::string partial;
            for (const auto& part : {std::string("/Library"), std::string("/Application Support"), std::string("/Velor")}) {
                partial += part;
                ::mkdir((*home + partial).c_str(), 0700);
            }
            server = std::make_unique<velor::test::FakeControlSocket>(folder + "/control.sock", readScript(script));
        }
    }
    while (!ending) ::usleep(10 * 1000);
    return 0;
}
