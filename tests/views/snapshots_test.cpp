// The snapshot tool writes a picture of every state it lists.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>

#include <filesystem>
#include <functional>
#include <set>

#include "app/model/access_errors.h"
#include "app/model/core_rules.h"
#include "app/platform/alerts.h"
#include "app/snapshots/snapshots.h"
#include "app/update_framework/windows/update_windows_qt.h"
#include "app/views/main_view.h"
#include "app/views/message_box.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::app {
namespace {

// An empty list of names asks for every state, so the result has to match allSnapshots() in both
// length and order. The later checks pair the two by index and depend on this.
TEST(Snapshots, EveryStateIsWrittenAndEachLooksItsOwn) {
    test::TempDir dir;
    auto written = writeSnapshots(dir / "out", {});
    ASSERT_TRUE(written) << written.error().message;
    const auto& all = allSnapshots();
    ASSERT_EQ(written->size(), all.size());
    std::vector<QImage> images;
    std::set<std::string> names;
    for (size_t i = 0; i < all.size(); ++i) {
        // insert() reports false for a name already in the set. Names must be unique because each
        // one becomes a file name, and two alike would land on the same PNG.
        EXPECT_TRUE(names.insert(all[i].name).second) << "twice: " << all[i].name;
        EXPECT_EQ((*written)[i], dir / ("out/" + all[i].name + ".png"));
        QImage image(QString::fromStdString((*written)[i]));
        ASSERT_FALSE(image.isNull()) << all[i].name;
        // QImage counts two images of different formats as unequal, so all are brought to one
        // format first. Otherwise the comparison below could pass on the format alone.
        images.push_back(image.convertToFormat(QImage::Format_ARGB32));
    }
    // Each pair is compared once, with j starting after i. The index still names the right state,
    // since an unreadable picture ends the test before it could leave a gap in images.
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j)
            EXPECT_NE(images[i], images[j]) << all[i].name << " looks like " << all[j].name;
}

// Looks the state up by name and draws it in this process, with no file written. An unknown name
// gives a null image, which the callers stop on before they use its size or pixels.
QImage render(const std::string& name) {
    for (const auto& s : allSnapshots())
        if (s.name == name) return s.render();
    // ASSERT_ macros return without a value and don't compile in a function that returns an image,
    // so the failure is recorded here and a null image goes back.
    ADD_FAILURE() << "no state " << name;
    return {};
}

// An alert or an update window is pictured alone, at its own size, with no
// canvas beside it.
TEST(Snapshots, AWindowIsPicturedAtItsOwnSize) {
    struct Case {
        std::string state;
        std::function<std::unique_ptr<QWidget>()> make;
    } cases[] = {
        {"alert-sign-in-failed",
         [] { return MessageBoxAlerts::build({texts::kSignInFailed, deviceAccessExplanation(std::string("code_used")), {}}); }},
        {"alert-clear-logs",
         [] { return MessageBoxAlerts::build({texts::kClearQuestion, texts::kClearText, {texts::kClearButton, kCancelButton}}); }},
        {"updater-up-to-date", [] { return updater::makeUpToDateWindow(); }},
        {"updater-failed-download", [] { return updater::makeFailureWindow(framework::codes::kDownloadFailed); }},
    };
    // The state is drawn first through the snapshot list, then the same window is built directly
    // and measured as the reference.
    for (const auto& c : cases) {
        QImage picture = render(c.state);
        ASSERT_FALSE(picture.isNull()) << c.state;
        auto w = c.make();
        w->show();
        // Showing a window can leave layout work queued. Running the events first lets the window
        // settle before its size is read.
        QApplication::processEvents();
        // The picture counts device pixels and the widget counts points: a 300 by 120 window at
        // ratio 2 must give 600 by 240.
        EXPECT_EQ(picture.size(), w->size() * picture.devicePixelRatio()) << c.state;
        w->hide();
    }
}

// The popover keeps inside the main window, so its picture is the window's.
TEST(Snapshots, ThePopoverIsPicturedInsideTheWindow) {
    QImage picture = render("parallel-vpn-popover");
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), MainView::kWidth * picture.devicePixelRatio());
    picture = picture.convertToFormat(QImage::Format_ARGB32);
    // Both outermost columns must be opaque from top to bottom. A transparent margin at either
    // side would show up as an alpha below 255.
    for (int y = 0; y < picture.height(); ++y)
        for (int x : {0, picture.width() - 1}) ASSERT_EQ(qAlpha(picture.pixel(x, y)), 255) << x << "," << y;
}

// Without the bundle beside it the tool draws the stand-in glyph, and says so.
TEST(Snapshots, TheToolSaysWhenTheGlyphIsMissing) {
    test::TempDir dir;
    // Only the executable is copied, so nothing that lies beside the original is beside the copy.
    std::filesystem::copy_file(test::binDir() + "/velor-snapshots", dir / "velor-snapshots");
    std::filesystem::permissions(dir / "velor-snapshots", std::filesystem::perms::owner_all);
    struct Case {
        std::string tool;
        bool missing;
    } cases[] = {{test::binDir() + "/velor-snapshots", false}, {dir / "velor-snapshots", true}};
    for (const auto& c : cases) {
        // The same path serves as the output directory and as the stem of the two log files, which
        // keeps the runs apart: "missing", "missing.stdout", "missing.stderr".
        std::string out = dir / (c.missing ? "missing" : "there");
        pid_t pid = test::spawnProcess({c.tool, out, "glyph-lit"}, test::ownEnvironment(), out + ".stdout",
                                       out + ".stderr");
        ASSERT_GT(pid, 0);
        auto status = test::waitExit(pid, std::chrono::seconds(60));
        ASSERT_TRUE(status);
        // A missing glyph is reported but is no error: both runs must exit with 0.
        EXPECT_EQ(*status, 0);
        std::string err = test::readFile(out + ".stderr");
        // Checked in both directions: the message has to appear for the lone copy and has to be
        // absent for the tool in its usual place.
        EXPECT_EQ(err.find("menubar.svg") != std::string::npos, c.missing) << err;
    }
}

TEST(Snapshots, AnUnknownStateWritesNothing) {
    test::TempDir dir;
    // The valid name comes first on purpose of the check below: if names were looked up one at a
    // time while drawing, power-off.png would already exist when the bad one was reached.
    auto written = writeSnapshots(dir / "out", {"power-off", "no-such-state"});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("no-such-state"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "out/power-off.png"));
}

TEST(Snapshots, TheToolListsWhatItWrote) {
    test::TempDir dir;
    pid_t pid = test::spawnProcess({test::binDir() + "/velor-snapshots", dir / "pngs", "power-off", "helper-install"},
                                   test::ownEnvironment(), dir / "stdout", dir / "stderr");
    ASSERT_GT(pid, 0);
    auto status = test::waitExit(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << test::readFile(dir / "stderr");
    // The paths come out in a different order from the arguments, helper-install before power-off.
    // The / binds tighter than the +, so each path is joined with its own newline first.
    EXPECT_EQ(test::readFile(dir / "stdout"), dir / "pngs/helper-install.png\n" + dir / "pngs/power-off.png\n");
    QImage image(QString::fromStdString(dir / "pngs/power-off.png"));
    // Drawn at twice the points, without a display.
    EXPECT_EQ(image.width(), 800);
}

}  // namespace
}  // namespace velor::app
