/*
 * Builds the window's widgets once in a fixed column and from then on pushes state into them. The
 * constructor runs the create methods in screen order, then connects the source's change signal to
 * rebuild and calls rebuild itself. A click either goes to the source or changes state_ and calls
 * rebuild, which takes fresh inputs, has mainLook derive one MainLook and applies it widget by
 * widget. A new element therefore needs a create step, a field in MainLook and a line in rebuild.
 */
#include "app/views/main_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/views/channel_row.h"
#include "app/views/look.h"
#include "app/views/main_source.h"
#include "app/views/metric.h"
#include "app/views/power_button.h"
#include "app/views/qtext.h"
#include "app/views/toolbar.h"
#include "app/views/update_banner.h"
#include "app/views/velor_style.h"

namespace velor::app {
namespace {

// The small indeterminate progress indicator of the helper check banner: an
// arc that turns while it is on screen.
class BusyIndicator : public QWidget {
public:
    explicit BusyIndicator(QWidget* parent) : QWidget(parent), turn_(new QVariantAnimation(this)) {
        setObjectName(QStringLiteral("helperCheckIndicator"));
        setFixedSize(12, 12);
        turn_->setStartValue(0.0);
        turn_->setEndValue(360.0);
        turn_->setDuration(1000);
        // -1 repeats the turn until stop(). 0 and 360 degrees are the same position of the arc, so
        // the restart does not show as a jump.
        turn_->setLoopCount(-1);
        QObject::connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            angle_ = v.toDouble();
            update();
        });
    }

protected:
    // Tied to visibility so that a hidden indicator costs no ticks: when rebuild hides the banner,
    // its children get the hide event too.
    void showEvent(QShowEvent*) override { turn_->start(); }
    void hideEvent(QHideEvent*) override { turn_->stop(); }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The 1.6 wide pen reaches 0.8 to each side of its line; the inset of 1.5 keeps it inside
        // the widget, leaving a circle 9 across.
        QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setPen(QPen(look::tertiary(palette()), 1.6));
        p.drawEllipse(r);
        p.setPen(QPen(look::secondary(palette()), 1.6, Qt::SolidLine, Qt::RoundCap));
        // drawArc counts in sixteenths of a degree, counter-clockwise from three o'clock. The
        // minus sign makes the arc turn clockwise: at 90 degrees it starts at -1440, six o'clock,
        // and spans 100 degrees.
        p.drawArc(r, static_cast<int>(-angle_ * 16), 100 * 16);
    }

private:
    QVariantAnimation* turn_;
    double angle_ = 0;
};

// Plain text is forced because QLabel would otherwise guess the format and could render markup in
// a message from outside. The colour goes into the label's own palette.
QLabel* caption(const char* name, const QString& text, const QColor& colour, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->setFont(look::systemFont(look::kCaptionPx));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, colour);
    l->setPalette(p);
    return l;
}

QPushButton* button(const char* name, const char* text, QWidget* parent) {
    auto* b = new QPushButton(u8(text), parent);
    b->setObjectName(QString::fromLatin1(name));
    // Keeps the keyboard focus where it is when the button is clicked.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// A text that keeps to width: on one line when it fits, else wrapped onto as
// many lines as it needs, the label as tall as they are. Set once: the texts
// of the banners do not change.
void fitText(QLabel* text, int width) {
    QFontMetrics fm(text->font());
    if (fm.horizontalAdvance(text->text()) <= width) return;
    text->setWordWrap(true);
    // The height of 65536 is just a bound no banner text reaches; what counts is the wrapped
    // height that comes back.
    QRect needed = fm.boundingRect(QRect(0, 0, width, 1 << 16), Qt::TextWordWrap, text->text());
    // Both sides are fixed because a wrapping QLabel picks a width of its own for its size hint,
    // which the row would then follow.
    text->setFixedSize(width, needed.height());
}

// A banner row: its text, flexible space, and the button when there is one.
QWidget* bannerRow(const char* name, QWidget* lead, QLabel* text, QPushButton* action, int spacing, QWidget* parent) {
    int room = MainView::kInner;
    if (lead) room -= lead->sizeHint().width() + spacing;
    // The text gets what the button and one spacing leave of kInner, 400 - 2 * 16 = 368: with a
    // button hint of 90 and a spacing of 6 that is 272.
    if (action) room -= action->sizeHint().width() + spacing;
    fitText(text, room);
    auto* w = new QWidget(parent);
    w->setObjectName(QString::fromLatin1(name));
    // The parts come in as children of the view; adding them to this layout moves them under w, so
    // showing or hiding w carries them all.
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    if (lead) row->addWidget(lead);
    row->addWidget(text);
    row->addStretch(1);
    if (action) row->addWidget(action);
    return w;
}

// Every section goes into the one column at the inner width.
void placeInColumn(QVBoxLayout* column, QWidget* w, Qt::Alignment align = {}) {
    w->setMaximumWidth(MainView::kInner);
    column->addWidget(w, 0, align);
}

}  // namespace

MainView::MainView(MainSource& source, QWidget* parent) : QWidget(parent), source_(source) {
    setObjectName(QStringLiteral("mainView"));
    setFont(look::systemFont(look::kDefaultPx));
    // Set before the sections are made, since they read palette() for their caption colours.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, VelorStyle::background().in(pal));
    pal.setColor(QPalette::Highlight, VelorStyle::accent().in(pal));
    setPalette(pal);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);
    // Ties the view's size to the column's size hint, so the view shrinks or grows whenever
    // rebuild hides or shows a section.
    column->setSizeConstraint(QLayout::SetFixedSize);

    createToolbar(column);
    createUpdateBanner(column);
    createPowerBlock(column);
    createChannelList(column);
    createProtectionNotice(column);
    createMetricTiles(column);
    createWarningLines(column);
    createHelperBanners(column);

    // Connected after the last section is made: rebuild goes through all the widget pointers,
    // which have no value before that. The first call finds applied_ empty and so applies
    // everything.
    QObject::connect(&source_, &MainSource::changed, this, &MainView::rebuild);
    rebuild();
}

void MainView::createToolbar(QVBoxLayout* column) {
    // Whether the popover is open is kept in state_, not decided by the toolbar: it reports
    // through these two callbacks and gets the result back from rebuild in apply.
    toolbar_ = new Toolbar(
        source_, [this] { flipWarning(); }, [this] { warningClosed(); }, this);
    // rebuild does not hide the toolbar, so its fixed width holds the whole view at 368 + 2 * 16 =
    // 400 whatever else is hidden.
    toolbar_->setFixedWidth(kInner);
    placeInColumn(column, toolbar_);
}

void MainView::createUpdateBanner(QVBoxLayout* column) {
    updateBanner_ = new UpdateBanner([this] { source_.checkUpdates(); }, this);
    placeInColumn(column, updateBanner_);
}

// The power button and the check line under it, pulled 8 closer.
void MainView::createPowerBlock(QVBoxLayout* column) {
    auto* powerBlock = new QWidget(this);
    powerBlock->setObjectName(QStringLiteral("powerBlock"));
    auto* pb = new QVBoxLayout(powerBlock);
    // The top margin adds to the column's spacing, so the button starts 18 + 14 = 32 below the
    // section above.
    pb->setContentsMargins(0, 18, 0, 0);
    pb->setSpacing(kSpacing - 8);
    auto* powerRow = new QHBoxLayout;
    power_ = new PowerButton(powerBlock);
    powerRow->addStretch(1);
    powerRow->addWidget(power_);
    powerRow->addStretch(1);
    pb->addLayout(powerRow);
    checkLine_ = caption("checkLine", u8(mainTexts::kCheckingLink), look::secondary(palette()), powerBlock);
    checkLine_->setAlignment(Qt::AlignHCenter);
    QSizePolicy keep = checkLine_->sizePolicy();
    // The line comes and goes with each check of the link. Without the retained space the view
    // would change height each time and the sections below would jump.
    keep.setRetainSizeWhenHidden(true);
    checkLine_->setSizePolicy(keep);
    pb->addWidget(checkLine_);
    placeInColumn(column, powerBlock);
    QObject::connect(power_, &PowerButton::clicked, this, [this] { pressPower(); });
}

// The rows themselves come and go with the list (syncRows).
void MainView::createChannelList(QVBoxLayout* column) {
    channelList_ = new QWidget(this);
    channelList_->setObjectName(QStringLiteral("channelList"));
    channelBox_ = new QVBoxLayout(channelList_);
    channelBox_->setContentsMargins(0, 0, 0, 0);
    channelBox_->setSpacing(2);
    placeInColumn(column, channelList_);
}

// The strict-protection notice: its text and, under it, the button that opens
// the internet again.
void MainView::createProtectionNotice(QVBoxLayout* column) {
    protectionText_ =
        caption("protectionNotice", u8(mainTexts::kProtectionClosed), look::secondary(palette()), this);
    placeInColumn(column, protectionText_);
    openInternet_ = button("openInternetButton", mainTexts::kOpenInternet, this);
    placeInColumn(column, openInternet_, Qt::AlignLeft);
    // mainLook shows this button only while the status is not running, so unlike the call in
    // pressPower this one is not there to end a running connection.
    QObject::connect(openInternet_, &QPushButton::clicked, this, [this] { source_.disconnect(); });
}

void MainView::createMetricTiles(QVBoxLayout* column) {
    auto* tiles = new QWidget(this);
    tiles->setObjectName(QStringLiteral("metrics"));
    auto* tr = new QHBoxLayout(tiles);
    tr->setContentsMargins(0, 0, 0, 0);
    tr->setSpacing(10);
    static constexpr const char* kTileNames[] = {"latencyTile", "downTile", "upTile", "peakTile"};
    // Run on empty inputs just for the titles, widths and hints, which are the same for any input.
    // The values are placeholders until the constructor's rebuild.
    MainLook first = mainLook(MainInputs{}, state_);
    for (size_t i = 0; i < first.tiles.size(); ++i) {
        const TileLook& t = first.tiles[i];
        auto* m = new Metric(u8(t.title), look::qs(t.value), t.width, u8(t.hint), tiles);
        // kTileNames is indexed alongside the tiles: a tile added to the model needs a name here,
        // in the same position.
        m->setObjectName(QString::fromLatin1(kTileNames[i]));
        tr->addWidget(m);
        tiles_.push_back(m);
    }
    // By their given widths the tiles take 74 + 86 + 86 + 78 = 324 and the three gaps 30; the
    // stretch takes the remaining 14 of 368 and keeps them to the left.
    tr->addStretch(1);
    placeInColumn(column, tiles);
}

// The bypass warning and the helper's message.
void MainView::createWarningLines(QVBoxLayout* column) {
    bypass_ = caption("bypassWarning", u8(mainTexts::kBypass), look::orange(), this);
    placeInColumn(column, bypass_);
    message_ = caption("helperMessage", {}, look::orange(), this);
    placeInColumn(column, message_);
}

// The helper banners: update it, it is being checked, install it.
void MainView::createHelperBanners(QVBoxLayout* column) {
    const QColor secondary = look::secondary(palette());
    // The button is made before its row because bannerRow measures it to find the room for the
    // text.
    helperUpdateButton_ = button("helperUpdateButton", mainTexts::kUpdateHelper, this);
    helperUpdate_ = bannerRow("helperUpdateBanner", nullptr,
                              caption("helperUpdateText", u8(mainTexts::kHelperOutdated), secondary, this),
                              helperUpdateButton_, 6, this);
    placeInColumn(column, helperUpdate_);
    helperCheck_ = bannerRow("helperCheckBanner", new BusyIndicator(this),
                             caption("helperCheckText", u8(mainTexts::kCheckingHelper), secondary, this), nullptr,
                             8, this);
    placeInColumn(column, helperCheck_);
    helperInstallButton_ = button("helperInstallButton", mainTexts::kInstallHelper, this);
    helperInstall_ = bannerRow("helperInstallBanner", nullptr,
                               caption("helperInstallText", u8(mainTexts::kHelperNeeded), secondary, this),
                               helperInstallButton_, 6, this);
    placeInColumn(column, helperInstall_);
    // Updating and installing are one request to the source; the two banners differ in text and in
    // when they show.
    QObject::connect(helperUpdateButton_, &QPushButton::clicked, this, [this] { source_.install(); });
    QObject::connect(helperInstallButton_, &QPushButton::clicked, this, [this] { source_.install(); });
}

void MainView::rebuild() {
    MainInputs in = source_.inputs();
    // The warning never stays open over an empty list.
    if (in.parallelVPNs.empty()) state_.showVPNWarning = false;
    // Compared after the correction above, so that the corrected state_ is what counts. An equal
    // poll stops here, while a click that changes state_ alone gets through.
    if (applied_ && applied_->first == in && applied_->second == state_) return;
    look_ = mainLook(in, state_);
    const MainLook& l = look_;

    toolbar_->apply(l, in);
    updateBanner_->setUpdate(in.update, l.updateBanner, in.updateInstalling);
    power_->setFlags(l.power);
    checkLine_->setVisible(l.checkLine);
    channelList_->setVisible(l.channelList);
    // Also called for a hidden list: mainLook then gives no rows, and the old ones are removed.
    syncRows(l);
    protectionText_->setVisible(l.protectionNotice);
    openInternet_->setVisible(l.protectionNotice);
    openInternet_->setEnabled(l.openInternetEnabled);
    // Only the values change; titles, widths and hints were set when the tiles were made.
    for (size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->setValue(look::qs(l.tiles[i].value));
    bypass_->setVisible(l.bypassWarning);
    message_->setVisible(!l.message.empty());
    // The label does not wrap by itself, so the line breaks shown are the ones cutToLines puts in.
    message_->setText(cutToLines(look::qs(l.message), message_->font(), kInner, kMessageLines));
    helperUpdate_->setVisible(l.helperBanner == HelperBanner::update);
    helperCheck_->setVisible(l.helperBanner == HelperBanner::checking);
    helperInstall_->setVisible(l.helperBanner == HelperBanner::install);
    // helperButtonEnabled is one flag for whichever banner is up, so each button also checks that
    // the banner is its own.
    helperUpdateButton_->setEnabled(l.helperBanner == HelperBanner::update && l.helperButtonEnabled);
    helperInstallButton_->setEnabled(l.helperBanner == HelperBanner::install && l.helperButtonEnabled);
    // Last, because in is moved from here and must not be read afterwards.
    applied_.emplace(std::move(in), state_);
}

void MainView::syncRows(const MainLook& l) {
    // Rows are matched by position, not by name. Going from five to three drops the last two, and
    // rows 0 to 2 stay and just get new looks, so the index a row's actions captured remains
    // right.
    while (rows_.size() > l.rows.size()) {
        // A row may be the one whose press is being handled: it goes later.
        ChannelRow* row = rows_.back();
        rows_.pop_back();
        // Hidden at once, since deleteLater acts only when control is back in the event loop and
        // the row would keep its place until then.
        row->hide();
        row->deleteLater();
    }
    while (rows_.size() < l.rows.size()) {
        auto* row = new ChannelRow(channelList_);
        // Taken before push_back, so it is the new row's own position: with two rows present the
        // next gets 2.
        int64_t index = static_cast<int64_t>(rows_.size());
        row->setObjectName(QStringLiteral("channelRow%1").arg(index));
        row->clickArea()->setActions([this, index] { clickRow(index); }, [this, index] { doubleClickRow(index); });
        channelBox_->addWidget(row);
        rows_.push_back(row);
    }
    // Both lists have the same length by now, so l.rows[i] is in range.
    for (size_t i = 0; i < rows_.size(); ++i) rows_[i]->setLook(l.rows[i]);
}

void MainView::pressPower() {
    // Judged now, not from the last rendering.
    PowerPress press = powerPress(source_.inputs().status, state_.selected);
    // With the tunnel running and no other row clicked this disconnects; press.index is then
    // unused.
    if (press.disconnect)
        source_.disconnect();
    else
        source_.connect(press.index);
}

void MainView::clickRow(int64_t index) {
    // Set before the source is told: should it announce a change during the call, that rebuild
    // already sees the new row. The rebuild below covers the case where it does not, and returns
    // early when there is nothing new.
    state_.selected = index;
    source_.selectManually();
    rebuild();
}

void MainView::doubleClickRow(int64_t index) {
    // Judged on fresh inputs like pressPower; a double click that may not connect is dropped
    // silently.
    if (doubleClickConnects(source_.inputs(), index)) source_.connect(index);
}

void MainView::flipWarning() {
    // With no parallel VPN, rebuild sets the flag back to false, so the popover cannot open empty.
    state_.showVPNWarning = !state_.showVPNWarning;
    rebuild();
}

void MainView::warningClosed() {
    // If the popover is closed by a rebuild and reports it here, the flag is already false, and
    // this return avoids another rebuild.
    if (!state_.showVPNWarning) return;
    state_.showVPNWarning = false;
    rebuild();
}

QString MainView::cutToLines(const QString& text, const QFont& font, int width, int lines) {
    if (text.isEmpty() || lines < 1) return {};
    // The message comes from outside and may be huge: only a prefix that
    // cannot fit in the lines shown is laid out.
    const qsizetype room = kMaxCharsPerLine * static_cast<qsizetype>(lines);
    // For two lines room is 2 * 512 = 1024: a text of 3000 characters keeps its first 1024, and
    // more records the loss so that an ellipsis appears even if the prefix fits.
    const bool more = text.size() > room;
    QString t = text.left(room);
    // The cut can fall inside a surrogate pair; a lone first half is dropped, as it is no
    // character by itself.
    if (more && t.back().isHighSurrogate()) t.chop(1);
    // Pairs go first: replaced one by one, a single "\r\n" would give two breaks and an empty
    // line. QTextLayout breaks lines at U+2028, not at '\n'.
    t.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
    for (QChar c : {QChar('\n'), QChar('\r'), QChar(QChar::ParagraphSeparator)}) t.replace(c, QChar::LineSeparator);
    QTextLayout layout(t, font);
    QTextOption option;
    // Breaks inside a word when the word alone is wider than the line, so a long path or address
    // cannot run out of the view.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    struct Span {
        int start, length;
    };
    std::vector<Span> spans;
    layout.beginLayout();
    // Lays out the whole prefix, not just the lines wanted: having more spans than lines is how
    // the code below knows that text is left over.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.push_back({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    auto piece = [&t](int start, int length) {
        QString s = t.mid(start, length);
        // The separator that ended the line is dropped, because the join at the end supplies the
        // break.
        s.remove(QChar::LineSeparator);
        return s;
    };
    QStringList out;
    size_t keep = std::min(spans.size(), static_cast<size_t>(lines));
    // Written as i + 1 < keep since keep - 1 would wrap around for zero. Of five spans and two
    // lines, this adds the first and leaves the second to the code below.
    for (size_t i = 0; i + 1 < keep; ++i) out << piece(spans[i].start, spans[i].length);
    if (keep > 0) {
        const Span& last = spans[keep - 1];
        if (keep < spans.size() || more) {
            // Runs from the start of the last line to the end of the prefix, so elidedText gets
            // more than fits and does the cutting.
            QString rest = t.mid(last.start);
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            if (more) rest += QChar(0x2026);
            // What is left goes on the last line, cut with an ellipsis.
            out << QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
        } else {
            out << piece(last.start, last.length);
        }
    }
    return out.join(QLatin1Char('\n'));
}

}  // namespace velor::app
