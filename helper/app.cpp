#include "helper/app.h"

#include <algorithm>
#include <thread>

#include "common/private_file.h"
#include "common/timefmt.h"

namespace velor {

void UserApp::setBackgroundContext(std::stop_source ctx) {
    backgroundContext = std::move(ctx);
    backgroundSet = true;
    cancelBackground = [this] { backgroundContext.request_stop(); };
}

namespace {

void startCountedThread(WaitGroup& wg, std::function<void(std::stop_token)> work, std::stop_token token) {
    std::thread([&wg, work = std::move(work), token = std::move(token)]() mutable {
        // Counted down however work ends, so the signal task never waits forever;
        // work and what it holds are released before the count drops.
        struct Done {
            WaitGroup& wg;
            ~Done() { wg.done(); }
        } done{wg};
        auto run = std::move(work);
        run(token);
        run = nullptr;
    }).detach();
}

}  // namespace

void UserApp::startBackgroundWorker(std::function<void(std::stop_token)> work) {
    // A default token has no stop state, so it can never be cancelled.
    std::stop_token token = backgroundSet ? backgroundContext.get_token() : std::stop_token{};
    backgroundWorkers.add();
    try {
        startCountedThread(backgroundWorkers, std::move(work), std::move(token));
    } catch (...) {
        backgroundWorkers.done();  // no thread: nothing else would count it down
        throw;
    }
}

ChannelList App::channels() const {
    std::shared_lock lk(cfgMu);
    if (!cfg) return std::make_shared<const std::vector<Channel>>();
    // Shares ownership of the whole configuration, so the list outlives a
    // replacement of cfg for as long as the caller holds it.
    return ChannelList(cfg, &cfg->Channels);
}

Config App::configuration() const {
    std::shared_lock lk(cfgMu);
    return cfg ? *cfg : Config{};
}

void App::setChannels(std::vector<Channel> list) {
    auto next = std::make_shared<Config>();
    next->Channels = std::move(list);
    std::unique_lock lk(cfgMu);
    if (cfg) {
        next->Interface = cfg->Interface;
        next->ControlPort = cfg->ControlPort;
        next->EnginePort = cfg->EnginePort;
        next->TrafficPort = cfg->TrafficPort;
    }
    cfg = std::move(next);
}

void App::setConfiguration(Config c) {
    auto next = std::make_shared<const Config>(std::move(c));
    std::unique_lock lk(cfgMu);
    cfg = std::move(next);
}

std::string App::statePath() const { return stateDir.empty() ? "state.json" : stateDir + "/state.json"; }

State App::loadState() const {
    auto text = readWholeFile(statePath());
    if (!text) return State{};
    return decodeState(*text);
}

void App::saveState(const State& s) const {
    // A state file that cannot be written costs only the remembered choice.
    (void)writePrivateAtomic(statePath(), encodeState(s));
}

bool App::autoconnectWanted() const { return loadState().Autoconnect; }

bool App::rememberChannel(int index) {
    std::lock_guard lk(stateMu);
    // The list may have been replaced since the caller chose the index: check it
    // against the list as it is now, and never read past its end.
    ChannelList list = channels();
    if (index < 0 || static_cast<size_t>(index) >= list->size()) return false;
    State s = loadState();
    s.Channel = (*list)[static_cast<size_t>(index)].ID;
    saveState(s);
    return true;
}

void App::rememberChannelID(const std::string& id) {
    std::lock_guard lk(stateMu);
    State s = loadState();
    s.Channel = id;
    saveState(s);
}

void App::setAutoconnect(bool on) {
    std::lock_guard lk(stateMu);
    State s = loadState();
    s.Autoconnect = on;
    saveState(s);
}

int App::rememberedChannel() const {
    State s = loadState();
    ChannelList list = channels();
    for (size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i].ID == s.Channel) return static_cast<int>(i);
    }
    return 0;
}

void App::rememberSpeed(const std::string& id, int64_t bitsPerSecond) {
    std::lock_guard lk(stateMu);
    State s = loadState();
    SpeedMemo& m = s.Speeds[id];
    m.BestBps = std::max(m.BestBps, bitsPerSecond);
    m.CheckedAt = rfc3339Seconds(now());
    saveState(s);
}

std::vector<int64_t> App::bestSpeeds() const {
    State s = loadState();
    ChannelList list = channels();
    std::vector<int64_t> out;
    out.reserve(list->size());
    for (const auto& c : *list) {
        auto it = s.Speeds.find(c.ID);
        out.push_back(it == s.Speeds.end() ? 0 : it->second.BestBps);
    }
    return out;
}

}  // namespace velor
