// Archive requests of the loopback endpoint: admitted at most twice within a
// window per permission and one at a time, re-checked with the provider,
// fetched through the download channel, and passed on paced and hashed. The
// client never gets the last piece of an archive whose digest does not match:
// the body then ends short of its announced length.
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/text.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

using http::Request;
using http::Response;

Response refuse(int status, std::string_view text) { return Response::text(status, text); }

// The digest of the bytes seen so far.
class runningSHA256 {
public:
    runningSHA256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
    ~runningSHA256() { EVP_MD_CTX_free(ctx_); }
    runningSHA256(const runningSHA256&) = delete;
    runningSHA256& operator=(const runningSHA256&) = delete;
    void add(const char* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1; }
    // Lowercase hexadecimal; empty when the digest failed.
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, out, &n) != 1) return {};
        return toHex(std::string_view(reinterpret_cast<const char*>(out), n));
    }

private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

// The canonical decimal form, as a declared length must equal the object's size.
bool declaredLength(const std::string& value, int64_t size) { return value == std::to_string(size); }

}  // namespace

bool sameUpdateObject(const UpdateObject& a, const UpdateObject& b) {
    return a.SHA == b.SHA && a.Size == b.Size && a.Kind == b.Kind && a.Protocol == b.Protocol &&
           a.CDNPath == b.CDNPath && a.FromBuild == b.FromBuild;
}

// One admitted download: what every way out must undo (busy, the watcher, the
// channel), done when the last holder lets go of it.
struct archiveTransfer {
    AppUpdater& u;
    UpdateObject object;
    std::stop_source cancel;
    callContext ctx;
    Reply current;
    UpdateArchiveChannel channel;
    std::unique_ptr<httpStream> body;
    std::thread watcher;

    archiveTransfer(AppUpdater& u, UpdateObject o) : u(u), object(std::move(o)) {}
    ~archiveTransfer() {
        cancel.request_stop();
        if (watcher.joinable()) watcher.join();
        if (body) body->close();
        body.reset();
        if (channel.release) channel.release();
        std::lock_guard lk(u.mu);
        u.busy = false;
    }

    // Every tick until the download context ends: the account, the active
    // channel, the window's deadline and the client are looked at, and any
    // change ends the download (its engine with it).
    void startWatcher(std::optional<UpdateAccountCopy> account, std::function<bool()> clientGone) {
        watcher = std::thread([this, account = std::move(account), clientGone = std::move(clientGone)] {
            std::stop_token stop = cancel.get_token();
            while (sleepFor(kArchiveWatchTick, stop)) {
                bool end = ctx.expired() || (clientGone && clientGone());
                if (!end && account && u.account) {
                    auto lk = u.account->lock();
                    end = u.account->copyLocked() != *account;
                }
                if (!end) {
                    auto now = u.active();
                    end = !now || !sameActiveChannel(current, *now);
                }
                if (end) {
                    cancel.request_stop();
                    return;
                }
            }
        });
    }

    // Exactly n bytes of the origin's body; false on an error, a short body or an ended context.
    bool readExactly(char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            auto r = body->read(buf + got, n - got);
            if (!r || *r == 0 || !ctx.err()) return false;
            got += *r;
        }
        return !!ctx.err();
    }

    void transfer(http::BodyWriter& w) {
        const MonoTime start = steadyNow();
        const auto size = static_cast<uint64_t>(object.Size);
        uint64_t sent = 0;
        runningSHA256 digest;
        std::string piece(kArchivePiece, '\0');
        while (sent < size) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(size - sent, kArchivePiece));
            if (!readExactly(piece.data(), n)) return;
            digest.add(piece.data(), n);
            sent += n;
            if (sent == size && digest.hex() != object.SHA) return;  // the last piece is never written
            auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(
                                   static_cast<__int128>(sent) * 1'000'000'000 / kArchiveRate));
            if (due > ctx.deadline) due = ctx.deadline;
            if (!u.pace(due, cancel.get_token()) || !ctx.err()) return;
            if (!w.write(std::string_view(piece.data(), n))) return;
        }
    }
};

Response AppUpdater::serveArchive(const Request& r) {
    if (r.header("Range")) return refuse(416, "возобновление недоступно; начните загрузку заново");

    std::optional<UpdateObject> wanted;
    SysTime until;
    {
        std::lock_guard lk(mu);
        for (const auto& o : metadata.Objects)
            if (r.path == "/artifact/" + o.SHA + "/" + o.fileName()) wanted = o;  // the last one that matches
        if (!wanted) return refuse(404, "404 page not found");
        if (busy) return refuse(429, "загрузка уже выполняется");
        SysTime t = now();
        if (attempts >= kArchiveAttempts || (attemptUntil && t > *attemptUntil))
            return refuse(503, "повторите проверку обновлений");
        if (!attemptUntil) attemptUntil = t + kArchiveWindow;
        ++attempts;
        busy = true;
        until = *attemptUntil;
    }
    // From here every way out lets go of the transfer, which clears busy.
    auto t = std::make_shared<archiveTransfer>(*this, *wanted);
    t->ctx.stop = t->cancel.get_token();
    t->ctx.deadline = steadyNow() + std::chrono::duration_cast<MonoTime::duration>(until - now());

    auto current = active();
    if (!current) return refuse(503, "соединение недоступно");
    t->current = *current;

    auto renewed = fresh(t->ctx.within(std::chrono::seconds(20)));
    if (!renewed || renewed->Decision != "offer") return refuse(403, "выпуск больше не разрешён");
    {
        std::lock_guard lk(mu);
        bool same = false;
        for (const auto& o : renewed->Objects) same = same || sameUpdateObject(o, *wanted);
        if (renewed->Feed != metadata.Feed || !same) return refuse(403, "выпуск больше не разрешён");
    }

    auto channel = archive(t->ctx, t->current);
    if (!channel) return refuse(503, "канал обновления недоступен");
    t->channel = std::move(*channel);

    std::optional<UpdateAccountCopy> copy;
    if (account) {
        auto lk = account->lock();
        copy = account->copyLocked();
    }
    t->startWatcher(copy, r.clientGone);

    httpRequest req;
    req.method = "GET";
    req.scheme = "https";
    req.host = origin.substr(std::string_view("https://").size());
    req.target = wanted->CDNPath;
    req.headers = {{"Accept-Encoding", "identity"}};
    if (!startsWith(origin, "https://") || req.host.empty() || !validRequestTarget(req.target) ||
        !encodeRequest(req))
        return refuse(502, "неверный путь обновления");
    if (!t->channel.client) return refuse(502, "не удалось загрузить обновление");
    streamLimits limits;
    limits.header = std::chrono::seconds(30);
    limits.read = std::chrono::seconds(60);
    auto reply = t->channel.client->openStream(t->ctx, req, limits);
    if (!reply) return refuse(502, "не удалось загрузить обновление");
    t->body = std::move(*reply);
    std::string encoding = t->body->header("Content-Encoding");
    if (t->body->status() != 200 || !declaredLength(t->body->header("Content-Length"), wanted->Size) ||
        (!encoding.empty() && encoding != "identity"))
        return refuse(502, "неверный ответ источника обновлений");

    Response res;
    res.status = 200;
    res.contentType = "application/octet-stream";
    res.headers = {{"Cache-Control", "no-store"}};
    res.streamLength = static_cast<uint64_t>(wanted->Size);
    res.stream = [t](http::BodyWriter& w) { t->transfer(w); };
    return res;
}

}  // namespace velor
