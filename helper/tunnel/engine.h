// The engine as every role knows it: its documents and secret, the wait for
// its port, its local API and the launch of its process. The service's own
// running engine is helper/service/engine_owner.h.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velor {

struct UserApp;

// User helper.
Status switchChannel(UserApp& app, int index);
std::string loadEngineSecret(const std::string& folder);

// What the service accepts as an engine secret: 48 to 128 hexadecimal digits.
bool acceptableEngineSecret(std::string_view secret);

// The document's "experimental" "clash_api" "secret"; empty when missing.
std::string secretFromConfig(const std::string& document);

// Newlines become " ;", runs of white space one blank, the ends trimmed.
std::string oneLine(std::string_view text);

// Writes an engine document to a new file only its owner can read (0600),
// created exclusively: an existing file or a link there is an error.
Status writeEngineDocument(const std::string& path, const std::string& document);

// The engine's loopback ports are fixed names that any local user may take
// before the engine does; its secret goes to one only once the other end is
// shown to be the engine.
//
// Who may be at the other end: the engine the caller started, or the one the
// system service reports. The defaults stand for the service's engine when its
// process is not known: any process of root, as the service is.
struct engineHolder {
    uid_t uid = 0;  // the user the engine runs as
    pid_t pid = 0;  // its process; 0 when the caller does not know it
};

// The user name of the engine's local entries.
inline constexpr const char* kEngineUser = "velor";

// An engine this process started, running as this process does.
inline engineHolder ownEngine(pid_t pid = 0) { return engineHolder{::geteuid(), pid}; }

// User helper: the service's engine, with its process as the service last reported it.
engineHolder serviceEngine(UserApp& app);

// "локальный порт %d занят другой программой": why nothing carrying the
// secret went to the port.
std::string portTakenText(int port);

enum class portHolder { nobody, engine, another };
// Who listens on 127.0.0.1:port: nobody, the engine, or another program (a
// listener of another user, or of another process than the engine's where the
// system shows which). An error when the socket tables cannot be read.
Result<portHolder> holderOfPort(int port, const engineHolder& engine);
// The same for each of ports, in their order, from one reading of the tables.
Result<std::vector<portHolder>> holdersOfPorts(const std::vector<int>& ports, const engineHolder& engine);

// Before anything carrying the secret goes over fd, a connection just made to
// 127.0.0.1:port: the socket at the other end must be the engine's user's and
// the port's listener the engine's. portTakenText when another program holds
// the port, "connection refused" when nothing listens there any more.
Status vouchEngineConnection(int fd, int port, const engineHolder& engine);

// Dials ports.front() until the engine's listener there answers, or until
// limit has passed: "канал не поднялся". A listener of another program on
// any of ports ends the wait at once with portTakenText of the first such
// port in their order: it was there first, and the engine cannot open its own
// beside it. A stop request ends the wait early with "канал не поднялся".
Status waitEnginePorts(const std::vector<int>& ports, const engineHolder& engine, std::chrono::milliseconds limit,
                       std::stop_token stop = {});

// The same for an engine of this process's own user, any process of it: a
// private engine's entry.
Status waitPort(int port, std::chrono::milliseconds limit, std::stop_token stop = {});

// One plain HTTP exchange with the engine's local API on 127.0.0.1:port with the
// bearer secret, sent once the other end is vouched for as engine's; the
// reply's status, the body left unread.
Result<int> engineAPI(const std::string& method, int port, const std::string& target, const std::string& body,
                      const std::string& secret, const engineHolder& engine, std::chrono::milliseconds timeout);

struct Child;
// Starts path "run" "-c" config, its output and errors on one pipe.
Result<Child> spawnEngineChild(const std::string& path, const std::string& config);

}  // namespace velor
