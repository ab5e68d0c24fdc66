// Stand-in for the engine process until it is built. Nothing is ever started,
// so stopping has no process to end: it blocks the tunnel, removes our DNS
// entries and clears the run state, as the first step of a real stop does.
#include "helper/tunnel/engine.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "helper/app.h"
#include "helper/tunnel/dns.h"
#include "helper/tunnel/guard.h"

namespace velor {

namespace {

bool indexInList(App& app, int index) {
    auto list = app.channels();
    return index >= 0 && list && static_cast<size_t>(index) < list->size();
}

}  // namespace

Status startEngine(App& app, int index, const std::string& document) {
    if (!indexInList(app, index)) return fail("канал не найден");
    if (!nlohmann::json::accept(document)) return fail("конфиг канала повреждён");
    return fail("starting the engine is not built yet");
}

void stopEngine(App& app) {
    std::lock_guard life(app.engineLifecycleMu);
    if (app.guard) {
        if (auto st = app.guard->blockTunnel(); !st)
            event(app.log.get(), "error", "защита_PF_не_обновлена", {{"ошибка", st.error()}});
    }
    if (app.dns) app.dns->stop();
    std::lock_guard lk(app.mu);
    app.running = false;
    app.latencyMs = 0;
}

Status selectChannel(App& app, int index) {
    {
        std::lock_guard lk(app.mu);
        if (!app.running) return fail("ядро не запущено");
    }
    if (!indexInList(app, index)) return fail("канал не найден");
    return fail("switching channels in the engine is not built yet");
}

}  // namespace velor
