// Shared set-up of the log export and clearing tests: a simulated root, a user
// helper's state folder, and an archive read back with an ordinary zip reader.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/app.h"
#include "helper/export.h"
#include "platform/platform.h"
#include "tests/helper/journal_support.h"
#include "tests/support/tz.h"
#include "tests/support/paths.h"
#include "tests/support/simroot.h"

namespace velor::test {

struct ZipEntry {
    std::string name;
    int method = -1;                 // 8 is deflate
    std::vector<int> dateTime;       // year, month, day, hour, minute, second
    std::string data;
};

inline std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The entries of a zip file as Python's zipfile reads them, after it checked
// every entry's CRC. An empty list (and a test failure) when it cannot.
inline std::vector<ZipEntry> readZip(const std::string& path) {
    TempDir scratch;
    const std::string script = scratch / "read.py";
    writeFile(script,
              "import json, sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "bad = z.testzip()\n"
              "if bad is not None:\n"
              "    sys.exit('bad entry ' + bad)\n"
              "print(json.dumps([{'name': i.filename, 'method': i.compress_type, 'date': list(i.date_time),\n"
              "                   'data': z.read(i).hex()} for i in z.infolist()]))\n");
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::string cmd = "python3 " + script + " " + quoted;
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run python3";
        return {};
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    if (status != 0) {
        ADD_FAILURE() << "zipfile could not read " << path;
        return {};
    }
    std::vector<ZipEntry> entries;
    for (const auto& e : nlohmann::json::parse(out)) {
        ZipEntry z;
        z.name = e["name"].get<std::string>();
        z.method = e["method"].get<int>();
        z.dateTime = e["date"].get<std::vector<int>>();
        z.data = unhex(e["data"].get<std::string>());
        entries.push_back(std::move(z));
    }
    return entries;
}

inline std::vector<std::string> entryNames(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

inline const ZipEntry* entry(const std::vector<ZipEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

inline void setModified(const std::string& path, SysTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// A user helper with its state folder, in Moscow time, on a fresh simulated Mac
// whose engine, network tools and service folder tests lay out as they need.
class ExportTest : public ::testing::Test {
protected:
    ExportTest() : sim(processSimRoot()), tz("Europe/Moscow") {}

    void SetUp() override {
        clearService();
        app.stateDir = state.path();
        std::filesystem::create_directories(helperLogs());
    }
    void TearDown() override { clearService(); }

    // The simulated Mac as it starts, without a system service's files.
    void clearService() const {
        sim.reset();
        std::filesystem::remove_all(platform::hostPath(serviceJournalFolder));
        std::filesystem::remove(platform::hostPath(serviceEngineLog));
        std::filesystem::remove(platform::hostPath(installedEngine));
    }

    std::string helperLogs() const { return state / "logs"; }
    std::string serviceLogs() const { return platform::hostPath(serviceJournalFolder); }

    // A tool of the simulated Mac replaced by a script of this test (any
    // installed tool at that path is unlinked first, never written through).
    void tool(const std::string& fixedPath, const std::string& body) const {
        ::unlink(sim.host(fixedPath).c_str());
        sim.writeScript(fixedPath, body);
    }
    void noTool(const std::string& fixedPath) const { ::unlink(sim.host(fixedPath).c_str()); }

    const SimRoot& sim;
    ScopedTZ tz;
    TempDir state;
    UserApp app;
};

}  // namespace velor::test
