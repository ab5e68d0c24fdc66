// The engine as every role knows it: its documents and secret, the wait for
// its port, its local API and the launch of its process. The service's own
// running engine is helper/service/engine_owner.h.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velor {

struct App;

// User helper.
Status switchChannel(App& app, int index);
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

// Dials 127.0.0.1:port until it answers or limit has passed: "канал не поднялся".
// A stop request ends the wait early with the same text.
Status waitPort(int port, std::chrono::milliseconds limit, std::stop_token stop = {});

// One plain HTTP exchange with the engine's local API on 127.0.0.1:port with the
// bearer secret; the reply's status, the body left unread.
Result<int> engineAPI(const std::string& method, int port, const std::string& target, const std::string& body,
                      const std::string& secret, std::chrono::milliseconds timeout);

struct Child;
// Starts path "run" "-c" config, its output and errors on one pipe.
Result<Child> spawnEngineChild(const std::string& path, const std::string& config);

}  // namespace velor
