// What tests of the installation need of a simulated Mac beyond its tools: the
// root prompt broker, signatures, an application bundle, and the system
// service (this build's or a scripted peer) as the launchd job.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/service_harness.h"

namespace velor::test {

// The root's prompt broker (macsim prompt-broker) while the object lives.
class PromptBroker {
public:
    // Waits until it listens. environment: more NAME=value for the broker,
    // which passes the engine's test-relay switch on to what it runs.
    explicit PromptBroker(const std::string& root, const std::vector<std::string>& environment = {});
    ~PromptBroker();
    PromptBroker(const PromptBroker&) = delete;
    PromptBroker& operator=(const PromptBroker&) = delete;
    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// How the simulated user answers the administrator prompt: "approve",
// "cancel" or "fail" (with text).
void answerPrompt(const std::string& root, const std::string& answer, const std::string& failText = "");

// Records a signature of team for the file's present content.
void signFile(const std::string& root, const std::string& path, const std::string& team,
              const std::string& identifier = "com.mossbanker.velor");

// Runs a program installed under the simulated root (by its fixed path) as uid
// (0: as this process is), with the root's setting in its environment.
ProcessResult runInstalledTool(const std::string& root, const std::string& fixedPath,
                               const std::vector<std::string>& args, uid_t uid = 0);

// An application bundle as the application ships it: Contents/Resources with
// this test build's helper and the engine (hard links to build/bin where the
// file system allows, so no copies) and a channels.json; both executables
// signed by team.
struct Bundle {
    std::string resources;  // .../Velor.app/Contents/Resources
    std::string helper, netcore, channels;
};
Bundle layOutBundle(const std::string& dir, const std::string& root, const std::string& channelsJSON,
                    const std::string& team);

// An installed system service as an earlier installation leaves it: the
// install folder holds program (copied) as "helper" beside a channels.json and
// a netcore, the property list names it with args after it, root-owned 0644,
// and the job is bootstrapped when load is set.
struct InstalledService {
    std::string program;
    std::vector<std::string> args;
    std::string channelsJSON = sampleChannelsJSON();
    bool load = true;
};
void installService(const std::string& root, const InstalledService& s);

// This build's service as the launchd job, with the arguments an installation gives it.
InstalledService buildService(const std::string& root);
// A scripted peer as the launchd job: it answers every command with reply (one
// JSON line), read from a file in the root each time, or with nothing for "silent".
InstalledService scriptedService(const std::string& root, const std::string& reply);

// The system service's job in the root's simulated launchd: its pid, 0 when
// it is not loaded or not running.
int servicePid(const std::string& root);
// Ends every job of the root's simulated launchd and waits for them.
void bootoutAll(const std::string& root);

// The entries of dir whose names begin with prefix (the install script's
// stage and backup folders, say); none when dir cannot be read.
std::vector<std::string> entriesStartingWith(const std::string& dir, const std::string& prefix);

// A file's SHA-256, or "" when it cannot be read.
std::string digestOf(const std::string& path);

}  // namespace velor::test
