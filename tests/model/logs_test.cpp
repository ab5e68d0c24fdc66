// Log export and clearing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "app/model/core_rules.h"
#include "common/text.h"
#include "platform/platform.h"
#include "tests/model/model_fixture.h"

namespace velor::test {
namespace {

namespace texts = app::texts;
using std::chrono::milliseconds;

// Fixture for the two log actions of the core, export and clearing, run against fakes. Each test
// loads the answers of the save panel, the alerts or the transport, calls the action, lets it
// finish with settle(), and then checks what the fakes recorded. The fakes keep their records
// between calls, so the table loops clear them every round.
class Logs : public ModelTest {};

// An empty saveAnswer stands for a cancelled panel. The panel is still shown once, but no request
// goes out and no export is left under way.
TEST_F(Logs, CancelledPanelSendsNothing) {
    panels->saveAnswer.reset();
    core().exportLogs();
    settle();
    ASSERT_EQ(panels->saves.size(), 1u);
    EXPECT_EQ(panels->saves[0].title, texts::kExportPanelTitle);
    EXPECT_EQ(panels->saves[0].fileType, "zip");
    EXPECT_TRUE(startsWith(panels->saves[0].name, "Велор-журналы-"));
    EXPECT_TRUE(endsWith(panels->saves[0].name, ".zip"));
    EXPECT_TRUE(transport->sent().empty());
    EXPECT_FALSE(core().exporting());
}

// Success takes a 200 reply with an object holding a path and nothing but text values: an extra
// "n":1 already makes it a failure. On failure the body is shown unaltered, line break and markup
// included. Without a reply, or with bytes that are not UTF-8, the fixed text takes its place.
TEST_F(Logs, Export) {
    struct Case {
        const char* what;
        FakeStep reply;
        // What is revealed is the path from the reply, not the one chosen in the panel. None means
        // that an alert is expected instead.
        std::optional<std::string> revealed;
        std::string text;  // the failure alert's informative text
    } cases[] = {
        {"written", FakeStep::replying(httpReply(200, R"({"path":"/Users/u0/Downloads/a+b.zip"})" "\n")),
         "/Users/u0/Downloads/a+b.zip", ""},
        {"empty object", FakeStep::replying(httpReply(200, "{}")), std::nullopt, "{}"},
        {"a value that is not text", FakeStep::replying(httpReply(200, R"({"path":"/x","n":1})")), std::nullopt,
         R"({"path":"/x","n":1})"},
        {"plain-text 500", FakeStep::replying(httpReply(500, "open /x: permission denied\n")), std::nullopt,
         "open /x: permission denied\n"},
        {"markup stays text", FakeStep::replying(httpReply(500, "<b>нет</b>")), std::nullopt, "<b>нет</b>"},
        {"no reply", FakeStep::unanswered(), std::nullopt, texts::kNoReply},
        {"not UTF-8", FakeStep::replying(httpReply(500, "\xfe")), std::nullopt, texts::kNoReply},
    };
    // Chosen for its awkward characters. In a query a bare "&" would end the parameter and a bare
    // "+" may be read as a space, so they must arrive as %26 and %2B, and the space as %20.
    panels->saveAnswer = "/tmp/журналы a+b&c.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts->shown.clear();
        reveal->revealed.clear();
        transport->clear();
        FakeStep step = c.reply;
        answer("POST /export?to=/tmp/%D0%B6%D1%83%D1%80%D0%BD%D0%B0%D0%BB%D1%8B%20a%2Bb%26c.zip", {step.after(milliseconds(100))});
        core().exportLogs();
        // Checked before settle(), which works because the reply is held back for 100 ms.
        EXPECT_TRUE(core().exporting());
        settle();
        EXPECT_FALSE(core().exporting());
        auto sent = transport->sent();
        ASSERT_EQ(sent.size(), 1u);  // no refresh follows
        EXPECT_EQ(sent[0].request.timeout, 60);
        EXPECT_EQ(sent[0].request.payload, "");
        if (c.revealed) {
            EXPECT_EQ(reveal->revealed, std::vector<std::string>{*c.revealed});
            EXPECT_TRUE(alerts->shown.empty());
            continue;
        }
        EXPECT_TRUE(reveal->revealed.empty());
        ASSERT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, texts::kExportFailed);
        EXPECT_EQ(alerts->shown[0].informative, c.text);
    }
    EXPECT_FALSE(core().busy());
}

TEST_F(Logs, ExportStartsInDownloadsWhenThereIsOne) {
    panels->saveAnswer.reset();
    core().exportLogs();
    auto home = platform::homeDir(::getuid());
    ASSERT_TRUE(home);
    std::filesystem::remove_all(*home + "/Downloads");
    EXPECT_EQ(panels->saves.back().folder, "");
    std::filesystem::create_directories(*home + "/Downloads");
    // The same core now offers the new folder, so the lookup happens on every export and not once
    // at the start.
    core().exportLogs();
    EXPECT_EQ(panels->saves.back().folder, *home + "/Downloads");
}

// Clearing asks first and sends only after a yes. Only 204 counts as done; even a 200 raises the
// failure alert with its body as the text.
TEST_F(Logs, Clearing) {
    struct Case {
        const char* what;
        // An index into the buttons in the order checked below: 0 is "Очистить", 1 is "Отмена".
        int answer;  // the button chosen in the question
        FakeStep reply;
        std::optional<std::string> text;  // the failure alert's text; none: no alert
    } cases[] = {
        {"cleared", 0, FakeStep::replying(httpReply(204, "", "No Content")), std::nullopt},
        {"cancelled", 1, FakeStep::replying(httpReply(204, "", "No Content")), std::nullopt},
        {"200 is not done", 0, FakeStep::replying(httpReply(200, "ok")), "ok"},
        {"service away", 0, FakeStep::replying(httpReply(500, "помощник не установлен\n")), "помощник не установлен\n"},
        {"no reply", 0, FakeStep::unanswered(), texts::kNoReply},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        alerts->shown.clear();
        // One answer is enough, for the question; a failure alert comes after it as the second
        // entry in shown.
        alerts->answers = {c.answer};
        transport->clear();
        answer("POST /clear-logs", {c.reply});
        core().clearLogs();
        settle();
        ASSERT_GE(alerts->shown.size(), 1u);
        EXPECT_EQ(alerts->shown[0].message, texts::kClearQuestion);
        EXPECT_EQ(alerts->shown[0].informative, texts::kClearText);
        EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Очистить", "Отмена"}));
        auto sent = transport->sent();
        if (c.answer != 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);  // no refresh follows
        EXPECT_EQ(sent[0].request.method + " " + sent[0].request.path, "POST /clear-logs");
        EXPECT_EQ(sent[0].request.timeout, 20);
        // On success the question remains the only alert, as nothing confirms the clearing.
        if (!c.text) {
            EXPECT_EQ(alerts->shown.size(), 1u);
            continue;
        }
        ASSERT_EQ(alerts->shown.size(), 2u);
        EXPECT_EQ(alerts->shown[1].message, texts::kClearFailed);
        EXPECT_EQ(alerts->shown[1].informative, *c.text);
    }
}

}  // namespace
}  // namespace velor::test
