// velor-snapshots OUTDIR [STATE...]: renders the application's views in
// their named states into OUTDIR, one PNG each, and lists what it wrote.
// Headless: it takes Qt's offscreen platform unless another is asked for.
#include <QApplication>
#include <QDir>
#include <QTemporaryFile>

#include <cstdio>

#include "app/model/language.h"
#include "app/snapshots/snapshots.h"

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: velor-snapshots OUTDIR [STATE...]\n");
        return 2;
    }
    // Offscreen, on a screen wide and tall enough that menus open where they
    // would on a Mac's screen instead of being pushed aside at its edge.
    QTemporaryFile screens(QDir::tempPath() + QStringLiteral("/velor-snapshots-XXXXXX.json"));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && screens.open()) {
        screens.write(R"({"screens": [{"name": "snapshots", "x": 0, "y": 0, "width": 2400, "height": 1800,
                          "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens.fileName()).toLocal8Bit());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Twice the points in pixels, as on the Mac's screens.
    if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
    std::vector<std::string> names(argv + 2, argv + argc);
    std::string dir = argv[1];
    // In the interface's language, as the application starts.
    velor::app::useRussianLocale();
    QApplication app(argc, argv);
    velor::app::installRussianTranslations(app);
    QApplication::setStyle(QStringLiteral("Fusion"));
    auto written = velor::app::writeSnapshots(dir, names);
    if (!written) {
        std::fprintf(stderr, "velor-snapshots: %s\n", written.error().message.c_str());
        return 1;
    }
    for (const auto& path : *written) std::printf("%s\n", path.c_str());
    return 0;
}
