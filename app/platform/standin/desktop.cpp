/*
 * Records revealed paths as JSON lines in one file and works out a name for the computer.
 * SimReveal's two methods share that file and must agree on its line format: reveal appends and
 * silently gives up on failure, while revealed reads the lines back and reports errors. The host
 * name is looked up afresh on each call.
 */
#include "app/platform/standin/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/platform/standin/sim_home.h"
#include "common/json_reader.h"
#include "common/read_file.h"
#include "common/text.h"
#include "platform/platform.h"

namespace velor::app {
namespace {

constexpr size_t kMaxRevealedBytes = 4 * 1024 * 1024;
// A computer name is at most 63 characters on the Mac; longer output is not one.
constexpr size_t kMaxNameBytes = 255;

Result<std::string> revealedPath() {
    auto folder = simHomeFolder();
    if (!folder) return folder.error();
    return *folder + "/revealed.jsonl";
}

}  // namespace

void SimReveal::reveal(const std::string& path) {
    auto file = revealedPath();
    if (!file) return;
    std::string dir = file->substr(0, file->rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    // The dump escapes a newline inside a path, so each record stays on one line. Bytes that are
    // not UTF-8 are replaced instead of throwing, so such a path reads back changed.
    std::string line = nlohmann::json{{"path", path}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // One write with O_APPEND keeps each line whole.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

Result<std::vector<std::string>> SimReveal::revealed() {
    std::vector<std::string> out;
    auto file = revealedPath();
    if (!file) return file.error();
    auto text = readFileUpTo(*file, kMaxRevealedBytes);
    // No file yet means nothing was revealed, which is an empty list and not an error.
    if (!text && text.error().code == ENOENT) return out;
    if (!text) return text.error();
    for (const auto& line : split(*text, '\n')) {
        // The newline that ends the last record can leave an empty piece behind it.
        if (line.empty()) continue;
        auto j = readJSON(line);
        if (!j || !j->is_object() || !j->contains("path") || !(*j)["path"].is_string())
            return fail(*file + ": a line is not a revealed path");
        out.push_back((*j)["path"].get<std::string>());
    }
    return out;
}

std::string SimHostName::name() {
    auto r = platform::runTool({"/usr/sbin/scutil", {"--get", "ComputerName"}, std::nullopt, std::chrono::seconds(2)});
    if (r && r->status == 0) {
        // Trimming drops the newline that ends the tool's output; one still inside the name makes
        // it unusable, and the host name is tried instead.
        std::string n = trimSpace(r->out);
        if (!n.empty() && n.size() <= kMaxNameBytes && validUTF8(n) && n.find('\n') == std::string::npos) return n;
    }
    // The zeroed array and the size less one keep the text terminated even when the name is cut.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && validUTF8(host)) return host;
    return "Mac";
}

}  // namespace velor::app
