// The application's tests run inside one QApplication (on the offscreen
// platform, which ctest sets for them). Listing the tests needs none, so the
// build can list them without a display.
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QApplication> app;
    if (!::testing::GTEST_FLAG(list_tests)) app = std::make_unique<QApplication>(argc, argv);
    return RUN_ALL_TESTS();
}
