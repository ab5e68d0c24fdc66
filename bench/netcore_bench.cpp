// Throughput and connection-setup cost of the engine, against a plain loopback
// copy between the same two endpoints, measured in one run:
//   - bulk TCP through the mixed entry with a direct outbound;
//   - bulk TCP through the mixed entry, a channel in test-relay mode and a test node;
//   - the time the engine adds to setting up a connection.
// Runs build/bin/netcore and build/bin/testnode on loopback ports picked at start.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

// Compares three paths to the same in-process sink and echo servers: a plain dial, the engine's
// direct outbound, and the engine's channel through the test node. World starts the servers and
// both child processes when world() is first called. open() hides the choice of path from the two
// benchmarks, which leave their results in maps keyed by path. main reads those maps after the
// run, so a filter that drops the plain path also drops the comparisons.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Must stay a multiple of BM_Bulk's 1 MiB buffer: the loop sends whole buffers, here 256 of them,
// and the rate is computed from this constant.
constexpr size_t kBulk = 256u << 20;  // bytes per bulk iteration

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed so that the later owner can bind the number itself.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The caller owns the returned descriptor; -1 means nothing is left open.
int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, so the small handshake messages and the one-byte echo are not
    // held back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// send may take only part of the data, so the loop moves on by what was accepted.
bool sendAll(int fd, const char* p, size_t n) {
    while (n) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Succeeds only with exactly n bytes; an early end of stream counts as failure.
bool recvN(int fd, char* p, size_t n) {
    while (n) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A loopback server: "sink" reads and discards until EOF then closes; "echo" echoes.
class Server {
public:
    Server(int port, bool sink) : sink_(sink) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 128);
        // The loop ends when accept fails, which the destructor brings about. Each connection gets
        // its own thread, so a long bulk transfer does not hold up others.
        thread_ = std::thread([this] {
            while (true) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([this, c] {
                    std::vector<char> buf(1 << 18);
                    ssize_t n;
                    // A sink connection sends nothing back; its close after the sender's EOF is
                    // the signal BM_Bulk waits for.
                    while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0)
                        if (!sink_ && !sendAll(c, buf.data(), static_cast<size_t>(n))) break;
                    ::close(c);
                }).detach();
            }
        });
    }
    ~Server() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The shutdown above wakes a blocked accept, which closing the descriptor alone would not
        // do on Linux; without it this join could hang.
        thread_.join();
    }

private:
    bool sink_;
    int fd_;
    std::thread thread_;
};

// The variable is set after the fork, so it reaches only this child. A failed fork returns -1,
// which stop() ignores.
pid_t spawn(const std::vector<std::string>& argv, bool relay, const std::string& log) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (relay) ::setenv("NETCORE_TEST_RELAY", "1", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    // kill treats 0 and -1 as groups of processes, so a child that was not started must not get
    // that far.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int st;
    ::waitpid(pid, &st, 0);
}

// 160 tries 50 ms apart give a port about 8 seconds to accept a connection.
bool waitPort(int port) {
    for (int i = 0; i < 160; ++i) {
        int fd = dial(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// SOCKS5 with user and password, CONNECT to an IPv4 address.
bool socks(int fd, const std::string& ip, int port) {
    std::string m("\x05\x01\x02", 3);
    // Each length is a single byte: 5 for the name, 48 for the secret, which therefore must not
    // exceed 255 characters.
    std::string a = std::string("\x01\x05velor", 7) + static_cast<char>(kSecret.size()) + kSecret;
    in_addr v4{};
    ::inet_pton(AF_INET, ip.c_str(), &v4);
    // The literal contains a zero byte, so its length is given explicitly; otherwise the string
    // would end after two bytes.
    std::string r("\x05\x01\x00\x01", 4);
    r.append(reinterpret_cast<const char*>(&v4), 4);
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F, 90.
    r += static_cast<char>(port >> 8);
    r += static_cast<char>(port & 0xFF);
    char buf[10];
    // Each step runs only if the one before succeeded: method 2 (user and password) chosen, login
    // accepted, connection made. The last reply is read in full, 10 bytes for an IPv4 address, so
    // the next byte on the socket is payload.
    return sendAll(fd, m.data(), m.size()) && recvN(fd, buf, 2) && buf[1] == 2 && sendAll(fd, a.data(), a.size()) && recvN(fd, buf, 2) &&
           buf[1] == 0 && sendAll(fd, r.data(), r.size()) && recvN(fd, buf, 10) && buf[1] == 0;
}

// The destructor body stops the children first; the sink and echo servers they connect to are
// destroyed after it, as members.
struct World {
    std::string dir;
    int sinkPort = freePort(), echoPort = freePort(), enginePort = freePort(), nodePort = freePort();
    std::unique_ptr<Server> sink, echo;
    pid_t engine = -1, node = -1;
    bool ok = false;

    World() {
        char tmpl[] = "/tmp/velor-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        sink = std::make_unique<Server>(sinkPort, true);
        echo = std::make_unique<Server>(echoPort, false);
        std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
        // The destination address selects the outbound: loopback matches the rule and goes direct,
        // anything else falls through to ch0 and the node.
        nlohmann::json doc = {
            {"log", {{"level", "error"}, {"timestamp", false}}},
            {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", enginePort},
                           {"users", {{{"username", "velor"}, {"password", kSecret}}}}}}},
            {"outbounds", {{{"type", "hysteria2"}, {"tag", "ch0"}, {"server", "127.0.0.1"}, {"server_port", nodePort}, {"password", "pw"},
                            {"tls", {{"enabled", true}, {"server_name", "n"}}}},
                           {{"type", "direct"}, {"tag", "direct"}}}},
            {"route", {{"rules", {{{"ip_cidr", {"127.0.0.1/32"}}, {"outbound", "direct"}}}}, {"final", "ch0"}}},
        };
        std::ofstream(dir + "/bench.json") << doc.dump(2);
        // The redirects map a non-loopback address back to the local servers on the same ports.
        // The relay path thus avoids the direct rule and still ends at the same sink and echo.
        node = spawn({bin + "/testnode", "--relay", "127.0.0.1:" + std::to_string(nodePort), "--credential", "pw", "--no-probe", "--redirect",
                      "198.51.100.99:" + std::to_string(sinkPort) + "=127.0.0.1:" + std::to_string(sinkPort), "--redirect",
                      "198.51.100.99:" + std::to_string(echoPort) + "=127.0.0.1:" + std::to_string(echoPort)},
                     false, dir + "/node.log");
        engine = spawn({bin + "/netcore", "run", "-c", dir + "/bench.json"}, true, dir + "/engine.log");
        ok = waitPort(nodePort) && waitPort(enginePort);
    }
    ~World() {
        stop(engine);
        stop(node);
        std::filesystem::remove_all(dir);
    }
};

World& world() {
    static World w;
    return w;
}

// The values serve as benchmark arguments and as keys of the result maps.
enum Path { plain = 0, direct = 1, relay = 2 };
// A repeated call for the same path overwrites its entry, so the last run's figure is the one main
// prints.
std::map<int, double> bulkRate, setupMicros;

int open(Path p, int port) {
    World& w = world();
    if (p == plain) return dial(port);
    int fd = dial(w.enginePort);
    if (fd < 0) return -1;
    if (!socks(fd, p == direct ? "127.0.0.1" : "198.51.100.99", port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_Bulk(benchmark::State& state) {
    Path p = static_cast<Path>(state.range(0));
    if (!world().ok) {
        state.SkipWithError("engine or node did not start");
        return;
    }
    std::vector<char> buf(1 << 20, 'x');
    double seconds = 0;
    for (auto _ : state) {
        int fd = open(p, world().sinkPort);
        if (fd < 0) {
            state.SkipWithError("connection failed");
            return;
        }
        // The clock starts after open(), so connecting and the SOCKS exchange stay out of the
        // throughput figure.
        auto t0 = std::chrono::steady_clock::now();
        for (size_t sent = 0; sent < kBulk; sent += buf.size()) sendAll(fd, buf.data(), buf.size());
        ::shutdown(fd, SHUT_WR);
        char c;
        // Waiting for the far end's close makes the time cover delivery, not just the copy into
        // socket buffers.
        while (::recv(fd, &c, 1, 0) > 0) {
        }  // the far end has read everything when it closes
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulk));
    bulkRate[p] = static_cast<double>(state.iterations() * kBulk) / seconds;
    state.counters["MiB/s"] = bulkRate[p] / (1 << 20);
}

void BM_Setup(benchmark::State& state) {
    Path p = static_cast<Path>(state.range(0));
    if (!world().ok) {
        state.SkipWithError("engine or node did not start");
        return;
    }
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = open(p, world().echoPort);
        char c = 'p';
        // A plain connect can complete in the kernel before the server accepts, so only the echoed
        // byte proves that the whole path works.
        bool ok = fd >= 0 && sendAll(fd, &c, 1) && recvN(fd, &c, 1);
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (fd >= 0) ::close(fd);
        if (!ok) {
            state.SkipWithError("connection failed");
            return;
        }
    }
    // This is a mean, so a few slow connections can raise it.
    setupMicros[p] = total / static_cast<double>(state.iterations());
    state.counters["us"] = setupMicros[p];
}

BENCHMARK(BM_Bulk)->Arg(plain)->Arg(direct)->Arg(relay)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Setup)->Arg(plain)->Arg(direct)->Arg(relay)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Tested first because it is the divisor: 9 GiB/s direct against 10 plain prints 0.90.
    if (bulkRate.count(plain) && bulkRate[plain] > 0) {
        std::printf("\nthroughput ratio to the plain loopback copy (goal >= 0.9):\n");
        if (bulkRate.count(direct)) std::printf("  mixed entry, direct outbound: %.2f\n", bulkRate[direct] / bulkRate[plain]);
        if (bulkRate.count(relay)) std::printf("  mixed entry, test relay:      %.2f\n", bulkRate[relay] / bulkRate[plain]);
    }
    if (setupMicros.count(plain)) {
        std::printf("connection setup added by the engine (connect, SOCKS5, first echo):\n");
        // Shows a difference, not a ratio: 300 us direct against 40 plain prints +260.
        if (setupMicros.count(direct)) std::printf("  direct: %+.0f us\n", setupMicros[direct] - setupMicros[plain]);
        if (setupMicros.count(relay)) std::printf("  relay:  %+.0f us\n", setupMicros[relay] - setupMicros[plain]);
    }
    world();  // the engine and node stop with the process's statics
    return 0;
}
