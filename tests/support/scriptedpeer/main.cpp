// scriptedpeer SOCKET REPLY: listens on the Unix socket SOCKET (mode 0666) and
// answers every connection with the first line of the file REPLY, read afresh
// each time; a REPLY of "silent" takes connections and never answers. Each
// command received is appended to REPLY.log. SIGTERM or SIGINT end it, with
// the socket removed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t gStop = 0;
constexpr size_t kMaxCommand = 64 << 10;

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// One command line, within 5 seconds and 64 KiB.
std::string readCommand(int fd) {
    std::string buf;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char chunk[4096];
    while (buf.find('\n') == std::string::npos && buf.size() < kMaxCommand && !gStop) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    return buf.substr(0, buf.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scriptedpeer SOCKET REPLY\n");
        return 2;
    }
    const std::string socketPath = argv[1], replyPath = argv[2];
    struct sigaction sa {};
    sa.sa_handler = [](int) { gStop = 1; };
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) return 1;
    std::strcpy(addr.sun_path, socketPath.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(socketPath.c_str());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socketPath.c_str(), 0666) != 0 || ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "scriptedpeer: %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 1;
    }
    std::vector<int> silent;  // connections held open unanswered
    while (!gStop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string command = readCommand(fd);
        std::ofstream(replyPath + ".log", std::ios::app) << command << "\n";
        std::string reply = firstLine(replyPath);
        if (reply == "silent") {
            if (silent.size() < 64) {
                silent.push_back(fd);
                continue;
            }
        } else {
            reply += "\n";
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
    for (int fd : silent) ::close(fd);
    ::unlink(socketPath.c_str());
    return 0;
}
