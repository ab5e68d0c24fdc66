// One round of the start's wait for the engine's ports: who holds each of the
// entry, the local API and one check entry per channel. Once each port asked
// the socket tables (and /proc) alone; now one reading answers every port.
// The argument is the number of channels; the listeners are this process's,
// as the engine's are the service's own user's.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "helper/tunnel/engine.h"

namespace {

struct Listeners {
    std::vector<int> fds, ports;
    explicit Listeners(int count) {
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                if (fd >= 0) ::close(fd);
                continue;
            }
            fds.push_back(fd);
            ports.push_back(ntohs(a.sin_port));
        }
    }
    ~Listeners() {
        for (int fd : fds) ::close(fd);
    }
};

void EachPortAlone(benchmark::State& state) {
    Listeners l(2 + static_cast<int>(state.range(0)));
    const auto engine = velor::ownEngine(::getpid());
    for (auto _ : state) {
        for (int port : l.ports) {
            auto holder = velor::holderOfPort(port, engine);
            if (!holder || *holder != velor::portHolder::engine) state.SkipWithError("not the engine's");
            benchmark::DoNotOptimize(holder);
        }
    }
    state.counters["ports"] = static_cast<double>(l.ports.size());
}

void OneReadingForAll(benchmark::State& state) {
    Listeners l(2 + static_cast<int>(state.range(0)));
    const auto engine = velor::ownEngine(::getpid());
    for (auto _ : state) {
        auto holders = velor::holdersOfPorts(l.ports, engine);
        if (!holders) state.SkipWithError("the tables cannot be read");
        for (auto h : holders ? *holders : std::vector<velor::portHolder>{})
            if (h != velor::portHolder::engine) state.SkipWithError("not the engine's");
        benchmark::DoNotOptimize(holders);
    }
    state.counters["ports"] = static_cast<double>(l.ports.size());
}

BENCHMARK(EachPortAlone)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);
BENCHMARK(OneReadingForAll)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
