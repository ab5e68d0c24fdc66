// The content of the main window: from top to bottom the toolbar, the update
// banner, the power button with the connection-check line, the channel list,
// the strict-protection notice, four metric tiles, two warning lines and the
// helper banners. It is exactly 400 wide at its natural height, which
// follows the elements shown: a hidden element takes no space and adds no
// spacing; the check line keeps its space while invisible.
//
// The widgets are made once and brought up to date from the source on every
// change of what it gives (mainLook decides what they show). The view's own state is the row
// last clicked and whether the parallel-VPN popover is open. Every text from
// outside (the helper's message, channel and VPN names) is shown as plain
// text.
#pragma once

#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

#include "app/views/main_view_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velor::app {

class ChannelRow;
class MainSource;
class Metric;
class PowerButton;
class Toolbar;
class UpdateBanner;

class MainView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kPadding = 16;
    static constexpr int kSpacing = 14;
    static constexpr int kInner = kWidth - 2 * kPadding;
    static constexpr int kMessageLines = 2;
    // More characters than any line of the view can hold.
    static constexpr int kMaxCharsPerLine = 512;

    explicit MainView(MainSource& source, QWidget* parent = nullptr);

    const MainViewState& viewState() const { return state_; }
    // What the view shows now.
    const MainLook& shown() const { return look_; }
    Toolbar* toolbar() const { return toolbar_; }
    PowerButton* powerButton() const { return power_; }
    const std::vector<ChannelRow*>& rows() const { return rows_; }

    // The text cut to at most `lines` lines of `width` in `font`, the last
    // one ending in an ellipsis when it had to be cut.
    static QString cutToLines(const QString& text, const QFont& font, int width, int lines);

public slots:
    void rebuild();

private:
    // The sections of the view from top to bottom, each made once and put
    // into the column.
    void createToolbar(QVBoxLayout* column);
    void createUpdateBanner(QVBoxLayout* column);
    void createPowerBlock(QVBoxLayout* column);
    void createChannelList(QVBoxLayout* column);
    void createProtectionNotice(QVBoxLayout* column);
    void createMetricTiles(QVBoxLayout* column);
    void createWarningLines(QVBoxLayout* column);
    void createHelperBanners(QVBoxLayout* column);

    void pressPower();
    void clickRow(int64_t index);
    void doubleClickRow(int64_t index);
    void flipWarning();
    void warningClosed();
    void syncRows(const MainLook& look);

    MainSource& source_;
    MainViewState state_;
    MainLook look_;
    // What the widgets were last brought up to date from: the model announces
    // every poll, also one that changes nothing, and the widgets then stay
    // as they are instead of being repainted.
    std::optional<std::pair<MainInputs, MainViewState>> applied_;

    Toolbar* toolbar_;
    UpdateBanner* updateBanner_;
    PowerButton* power_;
    QLabel* checkLine_;
    QWidget* channelList_;
    QVBoxLayout* channelBox_;
    std::vector<ChannelRow*> rows_;
    QLabel* protectionText_;
    QPushButton* openInternet_;
    std::vector<Metric*> tiles_;
    QLabel* bypass_;
    QLabel* message_;
    QWidget* helperUpdate_;
    QPushButton* helperUpdateButton_;
    QWidget* helperCheck_;
    QWidget* helperInstall_;
    QPushButton* helperInstallButton_;
};

}  // namespace velor::app
