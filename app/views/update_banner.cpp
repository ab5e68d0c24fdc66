/*
 * Shows a tinted card with a title, a version and button row, and below it a paused line or a
 * notice. The constructor builds everything once and leaves it hidden; setUpdate() then stores the
 * state, fills the labels and decides what is visible and enabled. paintEvent() takes the tint
 * from the stored state, and the button only runs the callback given at construction.
 */
#include "app/views/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/views/look.h"
#include "app/views/widgets.h"

namespace velor::app {
namespace {

// Clear space above the card but inside the widget. The layout's top margin and the painted
// rectangle both count it, so they must change together: the card starts at 10 and its contents at
// 22.
constexpr int kAbove = 10;
constexpr int kInset = 12;
constexpr int kSpacing = 8;
constexpr qreal kRadius = 10;
constexpr double kTintOpacity = 0.12;
constexpr int kSmallPx = 12;
constexpr int kTitlePx = 14;
constexpr int kNoticeLines = 2;

// The prominent bordered button at its regular size.
class BannerButton : public PrimaryButton {
public:
    using PrimaryButton::PrimaryButton;
    // Measured from the current font and text, replacing the style's own hint: a text 60 wide
    // gives a button of 80 x 24.
    QSize sizeHint() const override {
        QFontMetrics fm(font());
        return {fm.horizontalAdvance(text()) + 2 * 10, 24};
    }
};

QLabel* small(const char* name, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->setFont(look::systemFont(kSmallPx));
    QPalette p = l->palette();
    // The softer colour is derived from the label's own palette and only the text role is
    // replaced; the other roles stay as they were.
    p.setColor(QPalette::WindowText, look::secondary(p));
    l->setPalette(p);
    return l;
}

}  // namespace

UpdateBanner::UpdateBanner(std::function<void()> check, QWidget* parent)
    : QWidget(parent),
      title_(new QLabel(this)),
      version_(small("updateBannerVersion", this)),
      button_(new BannerButton(QString::fromUtf8(bannerTexts::kUpdate), this)),
      paused_(small("updateBannerPaused", this)),
      notice_(new Paragraph({}, this)) {
    setObjectName(QStringLiteral("updateBanner"));
    title_->setObjectName(QStringLiteral("updateBannerTitle"));
    title_->setTextFormat(Qt::PlainText);
    title_->setWordWrap(true);
    title_->setFont(look::systemFont(kTitlePx, QFont::DemiBold));
    button_->setObjectName(QStringLiteral("updateBannerButton"));
    button_->setFont(look::systemFont(look::kDefaultPx));
    button_->setFocusPolicy(Qt::NoFocus);
    paused_->setText(QString::fromUtf8(bannerTexts::kPaused));
    paused_->setWordWrap(true);
    notice_->setObjectName(QStringLiteral("updateBannerNotice"));
    notice_->setFont(look::systemFont(kSmallPx));
    notice_->setColour(look::secondary(palette()));
    notice_->setSpacing(0);
    // Caps the notice at two lines, so a long one can't stretch the card.
    notice_->setMaximumLines(kNoticeLines);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(kInset, kAbove + kInset, kInset, kInset);
    stack->setSpacing(kSpacing);
    stack->addWidget(title_);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(version_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(button_, 0, Qt::AlignVCenter);
    stack->addLayout(row);
    stack->addWidget(paused_);
    stack->addWidget(notice_);
    // The height hint is a minimum: the layout may give the banner more, but not squeeze its text.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    connect(button_, &QPushButton::clicked, this, [check = std::move(check)] {
        // An empty callback is allowed; the click then does nothing.
        if (check) check();
    });
    hide();
}

void UpdateBanner::setUpdate(const ClientUpdateState& state, bool available, bool installing) {
    // The card itself shows only its tint; the labels repaint their own changes.
    bool newTint = state.required != state_.required;
    // Stored after the comparison above, which needs the previous state; tint() and paintEvent()
    // read the new one.
    state_ = state;
    QString title = look::qs(state.title());
    title_->setText(title);
    version_->setText(QString::fromUtf8(bannerTexts::kVersion) + look::qs(state.version));
    // All three conditions must hold: a configured update that isn't paused still has its button
    // disabled while installing.
    button_->setEnabled(!state.paused && state.configured && !installing);
    paused_->setVisible(state.paused);
    notice_->setText(look::qs(state.notice));
    // A pause takes precedence, so the paused line and the notice are never shown together; an
    // empty notice takes no room.
    notice_->setVisible(!state.paused && !state.notice.empty());
    // One element for assistive tools, named by its title.
    setAccessibleName(title);
    // Last of the content changes, so the banner appears with its labels already filled.
    setVisible(available);
    if (newTint) update();
}

// Names the same choice that paintEvent() makes between the two colours, so the two must be kept
// in step.
QString UpdateBanner::tint() const { return state_.required ? QStringLiteral("orange") : QStringLiteral("accent"); }

void UpdateBanner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = state_.required ? look::orange() : look::accent(palette());
    QPainterPath card;
    // Only the top edge moves: in a widget 100 high the card is 90 high, and the strip above it
    // stays unpainted.
    card.addRoundedRect(QRectF(rect()).adjusted(0, kAbove, 0, 0), kRadius, kRadius);
    p.fillPath(card, look::withAlpha(fill, kTintOpacity));
}

}  // namespace velor::app
