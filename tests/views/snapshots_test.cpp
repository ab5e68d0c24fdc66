// The snapshot tool writes a picture of every state it lists.
#include <gtest/gtest.h>

#include <QImage>

#include <filesystem>
#include <set>

#include "app/snapshots/snapshots.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace velor::app {
namespace {

TEST(Snapshots, EveryStateIsWrittenAndEachLooksItsOwn) {
    test::TempDir dir;
    auto written = writeSnapshots(dir / "out", {});
    ASSERT_TRUE(written) << written.error().message;
    const auto& all = allSnapshots();
    ASSERT_EQ(written->size(), all.size());
    std::vector<QImage> images;
    std::set<std::string> names;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(names.insert(all[i].name).second) << "twice: " << all[i].name;
        EXPECT_EQ((*written)[i], dir / ("out/" + all[i].name + ".png"));
        QImage image(QString::fromStdString((*written)[i]));
        ASSERT_FALSE(image.isNull()) << all[i].name;
        EXPECT_GE(image.width() / image.devicePixelRatio(), 400) << all[i].name;
        images.push_back(image.convertToFormat(QImage::Format_ARGB32));
    }
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j)
            EXPECT_NE(images[i], images[j]) << all[i].name << " looks like " << all[j].name;
}

TEST(Snapshots, AnUnknownStateWritesNothing) {
    test::TempDir dir;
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
    EXPECT_EQ(test::readFile(dir / "stdout"), dir / "pngs/helper-install.png\n" + dir / "pngs/power-off.png\n");
    QImage image(QString::fromStdString(dir / "pngs/power-off.png"));
    // Drawn at twice the points, without a display.
    EXPECT_EQ(image.width(), 800);
}

}  // namespace
}  // namespace velor::app
