// The coordinator between the root transaction and the owner's process: the
// owner's process serves a private Unix socket, the transaction's checker
// connects as root for each phase. Both ends check who is at the other end and
// keep a 7 s deadline; the serving end answers nothing it did not authorise.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/clock.h"
#include "common/errors.h"
#include "common/fd.h"
#include "common/json_reader.h"
#include "common/local_socket.h"
#include "helper/owner.h"
#include "helper/update/migration.h"
#include "helper/update/migration_transaction.h"
#include "platform/platform.h"

namespace velor {

namespace {

// Carries one phase per connection, as one line of JSON in each direction. The root side,
// exchangeMigrationPhase, connects, checks the peer's user id, sends the phase with the nonce and
// uid, and expects the same values back with ok true. The owner's side, serveMigrationCoordinator,
// checks the peer and the message, runs the action and echoes the message with its result. Both
// sides must hold the same nonce and uid, and the socket must be listening before the first
// exchange. A refused request gets no reply, so the root side sees an error rather than a reason.
constexpr auto kConnectLimit = std::chrono::seconds(1);

// Waits in slices of at most 100 ms: 7000 ms left gives 100, 40 gives 40, and a passed deadline
// gives 0, so poll never receives a negative, endless timeout.
int pollMs(MonoTime deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 100));
}

// One message: bytes up to a line feed, the peer's end, or the limit, before
// the deadline. An error when the deadline passes or more than the limit comes.
Result<std::string> readMessage(int fd, MonoTime deadline) {
    std::string got;
    char buf[512];
    for (;;) {
        if (steadyNow() >= deadline) return Error(kIOTimeout, ETIMEDOUT);
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, pollMs(deadline));
        if (n < 0 && errno != EINTR) return lastSysError("poll", "coordinator");
        // A slice that ran out or an interrupted poll goes back to the deadline test above.
        if (n <= 0) continue;
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return lastSysError("read", "coordinator");
        }
        // The peer's end also completes a message, even an empty or partial one;
        // decodeMigrationPhase has to judge it.
        if (r == 0) return got;
        got.append(buf, static_cast<size_t>(r));
        // Bytes after the line feed are dropped, as a connection carries one message each way.
        // This comes before the limit test, so a line slightly over the limit can be returned;
        // decodeMigrationPhase tests the size again.
        if (auto nl = got.find('\n'); nl != std::string::npos) {
            got.resize(nl);
            return got;
        }
        if (got.size() > kMigrationMessageLimit) return fail("слишком длинное сообщение координатора");
    }
}

Status writeMessage(int fd, const std::string& text, MonoTime deadline) {
    size_t sent = 0;
    while (sent < text.size()) {
        if (steadyNow() >= deadline) return Error(kIOTimeout, ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, pollMs(deadline));
        if (n < 0 && errno != EINTR) return lastSysError("poll", "coordinator");
        if (n <= 0) continue;
        // send may take only part of the text, so sent moves on by what was accepted. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the process.
        ssize_t w = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return lastSysError("write", "coordinator");
        }
        sent += static_cast<size_t>(w);
    }
    return {};
}

// Refused for a coordinator's socket path that is empty or does not fit in an address.
Unexpected socketPathRefused(const std::string& path) { return fail("слишком длинный путь координатора: " + path); }

// Tests the length only: 32 random bytes written in hex give 64 characters. An empty nonce
// therefore never authorises a phase.
bool hexNonce(const std::string& nonce) { return nonce.size() == 64; }

}  // namespace

std::string encodeMigrationPhase(const migrationPhase& m) {
    // JSON escapes line feeds inside strings, so the one the callers append is the only one and
    // ends the message. Invalid UTF-8 is replaced, since dump would otherwise throw.
    nlohmann::ordered_json j = {{"phase", m.Phase}, {"nonce", m.Nonce}, {"uid", m.UID}, {"ok", m.OK}};
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<migrationPhase> decodeMigrationPhase(std::string_view text) {
    if (text.size() > kMigrationMessageLimit) return fail("слишком длинное сообщение координатора");
    auto j = readJSON(text);
    if (!j) return j.error();
    // Exactly four members, and the four lookups below name them all, so an object with an extra
    // or missing key is refused.
    if (!j->is_object() || j->size() != 4) return fail("неверное сообщение координатора");
    migrationPhase m;
    auto phase = j->find("phase"), nonce = j->find("nonce"), uid = j->find("uid"), ok = j->find("ok");
    if (phase == j->end() || !phase->is_string() || nonce == j->end() || !nonce->is_string() || uid == j->end() ||
        !uid->is_number_unsigned() || ok == j->end() || !ok->is_boolean())
        return fail("неверное сообщение координатора");
    uint64_t u = uid->get<uint64_t>();
    // Tested before the cast, which would wrap: 4294967797 would become 501 and could pass for a
    // real user.
    if (u > UINT32_MAX) return fail("неверное сообщение координатора");
    m.Phase = phase->get<std::string>();
    m.Nonce = nonce->get<std::string>();
    m.UID = static_cast<uint32_t>(u);
    m.OK = ok->get<bool>();
    return m;
}

// The uid must be nonzero, own the console now, and equal the one in the message. The message's ok
// is not looked at, since the request has nothing to confirm.
bool authorizedMigrationPhase(const migrationPhase& m, const std::string& nonce, uint32_t uid, uint32_t consoleUID) {
    return uid != 0 && uid == consoleUID && hexNonce(nonce) && m.Nonce == nonce && m.UID == uid &&
           validMigrationPhase(m.Phase);
}

// The caller owns the returned descriptor and must keep it open while serveMigrationCoordinator
// runs on it. Mode 0600 leaves the socket to its owner and to root.
Result<Fd> listenMigrationSocket(const std::string& path) {
    if (path.empty()) return socketPathRefused(path);
    LocalSocket l = listenLocal(path, {.mode = 0600, .backlog = 4});
    if (l.failed == LocalStep::address) return socketPathRefused(path);
    if (l.failed == LocalStep::socket) return sysError("socket", path, l.code);
    if (!l) return sysError("listen", path, l.code);
    return std::move(l.fd);
}

void serveMigrationCoordinator(int listener, const std::string& nonce, uint32_t uid,
                               const std::function<Status(const std::string&)>& action,
                               const migrationCoordinatorSeams& seams) {
    for (;;) {
        Fd conn = acceptLocal(listener);
        if (!conn.open()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was closed
        }
        const int c = conn.get();
        // One deadline covers the read, the action and the reply. The action itself is not
        // interrupted, but if it outlasts the deadline, writeMessage gives up before sending and
        // the root side gets no confirmation.
        const MonoTime deadline = steadyNow() + kMigrationPhaseDeadline;
        auto peer = seams.peerUID ? seams.peerUID(c) : platform::peerUID(c);
        // Settled before a byte is read, so a process that is not root cannot hold the loop until
        // the deadline.
        if (!peer || *peer != 0) continue;
        auto text = readMessage(c, deadline);
        if (!text) continue;
        auto m = decodeMigrationPhase(*text);
        if (!m) continue;
        // Read anew for each message, so a change of console user during the transaction stops
        // further phases.
        const uint32_t console = seams.consoleUID ? seams.consoleUID() : currentConsoleUID();
        if (!authorizedMigrationPhase(*m, nonce, uid, console)) continue;
        // The request is reused as the reply, with ok overwritten by the action's result. A failed
        // action is still answered, with ok false.
        m->OK = static_cast<bool>(action(m->Phase));
        (void)writeMessage(c, encodeMigrationPhase(*m) + "\n", deadline);
    }
}

Status exchangeMigrationPhase(uid_t euid, const std::string& socketPath, const std::string& nonce, uint32_t uid,
                              const std::string& phase, const std::function<Result<uid_t>(int fd)>& peerUID) {
    // The arguments are refused here before connecting, because the other end would only drop such
    // a request in silence.
    if (euid != 0 || uid == 0 || !hexNonce(nonce) || !validMigrationPhase(phase))
        return fail("фаза доступна только root-транзакции");
    if (socketPath.empty()) return socketPathRefused(socketPath);
    // A full backlog is waited out: the coordinator serves one phase at a time.
    LocalSocket conn = connectLocal(socketPath, steadyNow() + kConnectLimit);
    if (conn.failed == LocalStep::address) return socketPathRefused(socketPath);
    if (!conn) return sysError(conn.failed == LocalStep::socket ? "socket" : "connect", socketPath, conn.code);
    const MonoTime deadline = steadyNow() + kMigrationPhaseDeadline;
    const int fd = conn.fd.get();
    auto peer = peerUID ? peerUID(fd) : platform::peerUID(fd);
    // Must come before the write: the nonce goes only to a process of the expected owner.
    if (!peer || *peer != uid) return fail("не подтверждён владелец координатора");
    migrationPhase sent{phase, nonce, uid, false};
    if (Status st = writeMessage(fd, encodeMigrationPhase(sent) + "\n", deadline); !st) return st;
    auto text = readMessage(fd, deadline);
    if (!text) return text.error();
    auto reply = decodeMigrationPhase(*text);
    // The reply must repeat the nonce, uid and phase that were sent, so ok true for another phase
    // does not count.
    if (!reply || !reply->OK || reply->Nonce != nonce || reply->UID != uid || !validMigrationPhase(reply->Phase) ||
        reply->Phase != phase)
        return fail("координатор не подтвердил фазу");
    return {};
}

Status exchangeMigrationPhase(const std::string& socketPath, const std::string& nonce, uint32_t uid,
                              const std::string& phase) {
    return exchangeMigrationPhase(::geteuid(), socketPath, nonce, uid, phase);
}

}  // namespace velor
