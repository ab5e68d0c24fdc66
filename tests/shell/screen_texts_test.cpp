// The test build's account of its screen, which drivers of the whole
// application read instead of looking at pixels: what each kind of widget
// reports, that hidden ones and hidden characters stay out, and that a
// reader never meets half a file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>

#include "app/screen_texts.h"
#include "app/views/metric.h"
#include "app/views/power_button.h"
#include "tests/support/paths.h"

namespace velor::test {
namespace {

using json = nlohmann::ordered_json;

// Each screen test puts real widgets or a menu on screen, lets the event loop settle them, takes
// one JSON snapshot with describeScreen and compares it with what the live objects say about
// themselves. The two finders return pointers into that snapshot, so it must outlive them, and
// null when nothing matches. They index "windows" and "widgets" on a const json, so both keys must
// be present. The last test needs no widgets: it writes small documents to a temporary directory
// and reads back the result.
const json* widgetNamed(const json& screen, const std::string& name) {
    for (const auto& win : screen["windows"])
        for (const auto& w : win["widgets"])
            if (w.value("name", "") == name) return &w;
    return nullptr;
}

// The first window with the title wins. A window without a title key counts as having an empty
// one.
const json* windowTitled(const json& screen, const std::string& title) {
    for (const auto& win : screen["windows"])
        if (win.value("title", "") == title) return &win;
    return nullptr;
}

TEST(ScreenTexts, EachWidgetReportsWhatItShows) {
    QWidget window;
    window.setWindowTitle(QStringLiteral("Окно"));
    auto* box = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("Подпись"));
    label->setObjectName(QStringLiteral("label"));
    auto* entry = new QLineEdit(QStringLiteral("anna@example.com"));
    entry->setObjectName(QStringLiteral("entry"));
    entry->setPlaceholderText(QStringLiteral("почта"));
    auto* secret = new QLineEdit(QStringLiteral("пароль-123"));
    secret->setObjectName(QStringLiteral("secret"));
    secret->setEchoMode(QLineEdit::Password);
    auto* button = new QPushButton(QStringLiteral("Войти"));
    button->setObjectName(QStringLiteral("button"));
    // Disabled so that the table sees "enabled" both ways: false here, true on the label.
    button->setEnabled(false);
    auto* hidden = new QLabel(QStringLiteral("не видно"));
    hidden->setObjectName(QStringLiteral("hidden"));
    // No object name is set here, yet the table looks this widget up as "powerButton", so that
    // name has to come from the application's code.
    auto* power = new app::PowerButton;
    app::PowerFlags flags;
    flags.on = true;
    flags.verified = true;
    power->setFlags(flags);
    auto* tile = new app::Metric(QStringLiteral("отклик"), QStringLiteral("42"), 80, QStringLiteral("подсказка"));
    tile->setObjectName(QStringLiteral("tile"));
    // The list type is spelled out because the pointers have different classes and no common type
    // would be deduced. Adding them to the layout makes the window their parent, which deletes
    // them when the test ends.
    for (QWidget* w : std::initializer_list<QWidget*>{label, entry, secret, button, hidden, power, tile}) box->addWidget(w);
    window.show();
    hidden->hide();
    // Delivers the pending show and layout events, so that the geometry is final before the
    // snapshot and the later mapToGlobal call.
    QApplication::processEvents();

    const json screen = app::describeScreen(nullptr);
    const json* win = windowTitled(screen, "Окно");
    ASSERT_TRUE(win) << screen.dump(2);
    EXPECT_EQ(win->at("rect").size(), 4u);
    // One key of one widget. The value is json, so texts and booleans share a table, and a widget
    // may take several rows.
    struct Case {
        const char* name;
        const char* key;
        json value;
    };
    const Case cases[] = {
        {"label", "text", "Подпись"},
        {"entry", "text", "anna@example.com"},
        {"entry", "placeholder", "почта"},
        {"secret", "text", ""},  // a password entry's characters stay hidden
        {"button", "text", "Войти"},
        {"button", "enabled", false},
        {"label", "enabled", true},
        {"powerButton", "on", true},
        {"powerButton", "verified", true},
        {"powerButton", "stalled", false},
        {"tile", "title", "отклик"},
        {"tile", "text", "42"},
    };
    for (const Case& c : cases) {
        const json* w = widgetNamed(screen, c.name);
        ASSERT_TRUE(w) << c.name << "\n" << screen.dump(2);
        // A missing key yields json null, which differs from the expected values. The "stalled"
        // row therefore demands an explicit false, not just an absent key.
        EXPECT_EQ(w->value(c.key, json()), c.value) << c.name << " " << c.key;
    }
    EXPECT_FALSE(widgetNamed(screen, "hidden")) << "a hidden widget is not on screen";
    // Searches the whole dump, so the password would be found under any key. dump() leaves
    // Cyrillic unescaped by default, which lets the plain text match.
    EXPECT_EQ(screen.dump().find("пароль-123"), std::string::npos);

    // Where a widget is: on screen, inside its window.
    const json* b = widgetNamed(screen, "button");
    const QPoint at = button->mapToGlobal(QPoint(0, 0));
    // The pointer needs no check of its own: the table's button rows have already asserted that
    // the widget is found.
    EXPECT_EQ(b->at("rect"), json({at.x(), at.y(), button->width(), button->height()}));
}

TEST(ScreenTexts, AnOpenMenuListsItsItemsWhereTheyAre) {
    QMenu menu;
    QAction* off = menu.addAction(QStringLiteral("Отключить"));
    off->setObjectName(QStringLiteral("off"));
    menu.addSeparator();
    QAction* pick = menu.addAction(QStringLiteral("de"));
    pick->setCheckable(true);
    pick->setChecked(true);
    QAction* gone = menu.addAction(QStringLiteral("скрыт"));
    gone->setVisible(false);
    // popup() returns at once, where exec() would block until the menu closed and leave no chance
    // to take the snapshot.
    menu.popup(QPoint(100, 100));
    QApplication::processEvents();

    const json screen = app::describeScreen(nullptr);
    const json* win = nullptr;
    for (const auto& w : screen["windows"])
        if (w.value("class", "") == "QMenu") win = &w;
    ASSERT_TRUE(win) << screen.dump(2);
    std::vector<std::string> texts;
    for (const auto& w : win->at("widgets"))
        if (w.value("class", "") == "QAction") texts.push_back(w.value("text", ""));
    // The separator is listed as "---" in its place, and the invisible action leaves no entry.
    EXPECT_EQ(texts, (std::vector<std::string>{"Отключить", "---", "de"}));
    const auto& first = win->at("widgets")[0];
    // actionGeometry is relative to the menu, so its corner is mapped to the screen before
    // comparing.
    const QRect g = menu.actionGeometry(off);
    const QPoint at = menu.mapToGlobal(g.topLeft());
    EXPECT_EQ(first.at("rect"), json({at.x(), at.y(), g.width(), g.height()}));
    // Index 2 is "de", since the separator takes index 1. The default is false, so a missing
    // "checked" key fails too.
    EXPECT_TRUE(win->at("widgets")[2].value("checked", false));
    menu.close();
}

TEST(ScreenTexts, TheFileIsReplacedWhole) {
    TempDir dir;
    const std::string path = dir / "screen.json";
    // The two documents differ only in "n", which tells whether the second write took the place of
    // the first.
    json first = {{"windows", json::array()}, {"n", 1}};
    ASSERT_TRUE(app::writeScreen(path, first));
    json second = {{"windows", json::array()}, {"n", 2}};
    ASSERT_TRUE(app::writeScreen(path, second));
    EXPECT_EQ(json::parse(readFile(path)), second);
    // Only the file itself: no temporary one is left beside it.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    // The parent directory does not exist, so the write has to report failure through its result.
    EXPECT_FALSE(app::writeScreen(dir / "missing/screen.json", first));
}

}  // namespace
}  // namespace velor::test
