// The user helper's side of the engine: its secret and the switch without restart.
#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include "common/text.h"
#include "helper/app.h"
#include "helper/daemon_client.h"
#include "helper/tunnel/engine.h"
#include "helper/update/private_file.h"

namespace velor {

std::string loadEngineSecret(const std::string& folder) {
    std::string path = folder + "/engine.secret";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened leaves the text empty, which leads on to making a new secret.
    ss << in.rdbuf();
    std::string have = ss.str();
    // A new secret is 24 bytes written as 48 hexadecimal characters, so once saved it passes this
    // check on the next load.
    if (have.size() >= 32) return have;
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return have;
    std::string secret = toHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    (void)writePrivateAtomic(path, secret);  // unsaved, the secret still serves this run
    return secret;
}

Status switchChannel(App& app, int index) {
    ChannelList list = app.channels();
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size()) return fail("канал не найден");
    std::string id = (*list)[index].ID;
    Command c;
    c.Op = "select";
    c.Index = index;
    auto reply = daemonCommand(app, c);
    // The app's own state changes only after the daemon has accepted, so a refused switch leaves
    // the previous channel and its counts in place.
    if (!reply) return fail(reply.error());
    app.peakBps.store(0);
    {
        // The index and the counters change under one lock, so a holder of mu never sees the new
        // channel with the old failures.
        std::lock_guard lk(app.mu);
        app.active = index;
        app.fails = 0;
        app.verified = false;
        app.misses.clear();
    }
    app.rememberChannelID(id);
    return {};
}

}  // namespace velor
