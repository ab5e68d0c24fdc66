/*
 * Implements the shared widgets, which paint and measure themselves instead of leaving it to the
 * platform style, and helpers that dress pages, fields and scroll bars. Paragraph sends both
 * measuring and painting through layout(), so the height it reports matches what it draws. The
 * buttons resolve their colours from the palette at paint time and show the pressed, disabled and
 * focused states themselves. FieldFocus keeps one pending field and tries to serve it on a request
 * and after its view is shown; callStarts() must come before the matching callEnded().
 */
#include "app/views/widgets.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>
#include <utility>

#include "app/views/look.h"

namespace velor::app {
namespace {

// Text past this is not laid out: a page shows no more than this of one
// reply, however long it is.
constexpr qsizetype kMaxLaidOut = 4000;

// Bounds the cost of measuring and painting, since both lay the text out anew each time. The limit
// counts UTF-16 units: if unit 4000 is the first half of a surrogate pair, 3999 are kept, and then
// the ellipsis is added.
QString laidOutPart(const QString& text) {
    if (text.size() <= kMaxLaidOut) return text;
    qsizetype n = kMaxLaidOut;
    if (text.at(n - 1).isHighSurrogate()) --n;  // never half a character
    return text.left(n) + QChar(0x2026);
}

}  // namespace

// Hands out one shared object by reference, so a change is seen by the next reader. SmallSpinner
// reads reduceMotion only when it is shown.
ViewSettings& viewSettings() {
    static ViewSettings s;
    return s;
}

// --- Paragraph ---

Paragraph::Paragraph(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Without this flag a layout would not ask heightForWidth(), and wrapped text would get the
    // height of its size hint whatever its width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void Paragraph::setText(const QString& text) {
    // An unchanged text costs no new layout pass, so callers may set it on every refresh.
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

void Paragraph::setColour(const PaletteColour& c) {
    role_ = c;
    colour_ = {};
    update();
}

void Paragraph::setColour(const QColor& c) {
    // The role must go, because paintEvent() prefers it to a plain colour. An invalid colour here
    // leads to the palette's window text.
    role_.reset();
    colour_ = c;
    update();
}

void Paragraph::setSpacing(qreal extra) {
    spacing_ = extra;
    updateGeometry();
}

void Paragraph::setMaximumLines(int lines) {
    maxLines_ = lines;
    updateGeometry();
}

// Breaks the text into lines with their top positions, and gives the total height if asked.
// Spacing goes between lines only, and a new paragraph adds no more than a wrapped line does. With
// a font height of 20 and spacing 5, three lines start at 0, 25 and 50 and the height is 70.
std::vector<Paragraph::Line> Paragraph::layout(qreal width, qreal* height) const {
    std::vector<Line> out;
    QFontMetricsF fm(font());
    // A widget that has no size yet may ask with width 0; one pixel keeps the wrapping and the
    // eliding defined.
    width = std::max<qreal>(width, 1);
    qreal y = 0;
    bool full = false;
    const QStringList paragraphs = laidOutPart(text_).split(QChar('\n'));
    for (qsizetype pi = 0; pi < paragraphs.size() && !full; ++pi) {
        const QString& para = paragraphs[pi];
        QTextLayout tl(para, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        tl.setTextOption(option);
        tl.beginLayout();
        for (;;) {
            QTextLine line = tl.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(width);
            if (!out.empty()) y += spacing_;
            QString part = para.mid(line.textStart(), line.textLength());
            bool last = maxLines_ > 0 && static_cast<int>(out.size()) + 1 == maxLines_;
            // Text is left over either in this paragraph or in a later one. When nothing is left,
            // the last allowed line is kept as it was wrapped.
            bool more = line.textStart() + line.textLength() < para.size() || pi + 1 < paragraphs.size();
            if (last && more) {
                // The last line allowed takes the rest, cut with "…".
                QStringList rest = {para.mid(line.textStart())};
                for (qsizetype k = pi + 1; k < paragraphs.size(); ++k) rest << paragraphs[k];
                // Newlines and runs of spaces become single spaces, so the rest fits on one line;
                // it is cut only if wider than the width. With a limit of two, "a", "b" and "c" on
                // separate lines give "a" and "b c".
                part = fm.elidedText(rest.join(QChar(' ')).simplified(), Qt::ElideRight, width);
                full = true;
            }
            out.push_back({part, y});
            y += fm.height();
            // Leaves only the inner loop, so endLayout() still closes the layout; the outer loop
            // then stops on full.
            if (full) break;
        }
        tl.endLayout();
    }
    // Rounded up, so that the whole-pixel height of the widget does not clip the last line.
    if (height) *height = std::ceil(y);
    return out;
}

QStringList Paragraph::lines(int width) const {
    QStringList out;
    for (const auto& l : layout(width, nullptr)) out << l.text;
    return out;
}

int Paragraph::heightForWidth(int width) const {
    qreal h = 0;
    layout(width, &h);
    return static_cast<int>(h);
}

QSize Paragraph::sizeHint() const {
    // As wide as the text on one line, up to a column's width.
    QFontMetricsF fm(font());
    // Rounding up and the extra pixel keep a short text from wrapping at its own width: an advance
    // of 300.2 gives 302, while 600 is capped at 460.
    int w = std::min(static_cast<int>(std::ceil(fm.horizontalAdvance(laidOutPart(text_)))) + 1, 460);
    return {w, heightForWidth(w)};
}

// Asks for one line's height, not the tall wrapped height at 40 pixels, so the minimum does not
// force a tall layout.
QSize Paragraph::minimumSizeHint() const { return {40, heightForWidth(40) > 0 ? QFontMetrics(font()).height() : 0}; }

void Paragraph::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    // A role wins over a plain colour, and with neither the window text is used. The role is
    // resolved here on each paint, so a palette change needs no call to setColour().
    QColor c = role_ ? role_->in(palette()) : colour_.isValid() ? colour_ : palette().color(QPalette::WindowText);
    if (!isEnabled()) c = look::withAlpha(c, 0.6);
    p.setPen(c);
    QFontMetricsF fm(font());
    // drawText() places the baseline, while layout() gives the top of a line, hence the added
    // ascent.
    for (const auto& l : layout(width(), nullptr)) p.drawText(QPointF(0, l.y + fm.ascent()), l.text);
}

void Paragraph::changeEvent(QEvent* e) {
    // A new font moves the line breaks and so the height; a new palette changes neither.
    if (e->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(e);
}

Paragraph* paragraph(const QString& text, QWidget* parent) {
    auto* p = new Paragraph(text, parent);
    p->setFont(VelorStyle::body());
    p->setColour(VelorStyle::muted());
    return p;
}

QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(parent);
    // Set before the text, so that tags in it are not taken as markup by QLabel's automatic
    // detection.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    return l;
}

// The colours are written into the style sheet as they are now, so a later change of palette needs
// another call. All five values go in through one arg() call, in the order %1 to %5.
void styleField(QLineEdit* f, const QString& placeholder, const QPalette& pal) {
    f->setPlaceholderText(placeholder);
    f->setFont(VelorStyle::body());
    f->setMinimumHeight(30);
    f->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px; padding: 2px 8px;"
                                    " background: %2; color: %3; }"
                                    " QLineEdit:focus { border-color: %4; }"
                                    " QLineEdit:disabled { color: %5; }")
                         .arg(pal.color(QPalette::Mid).name(), pal.color(QPalette::Base).name(),
                              pal.color(QPalette::Text).name(), pal.color(QPalette::Highlight).name(),
                              pal.color(QPalette::Disabled, QPalette::Text).name()));
}

// --- FieldFocus ---

FieldFocus::FieldFocus(QWidget* view) : QObject(view), view_(view) { view->installEventFilter(this); }

// Only one field can wait: a new request replaces one not yet served.
void FieldFocus::request(QWidget* field) {
    wanted_ = field;
    give();
}

// Asks the window and not the application, because a window remembers its focus widget even while
// it is inactive.
QWidget* FieldFocus::focusNow() const { return view_->window()->focusWidget(); }

// The focus has to be read before disable() runs, since disabling the focused field moves it. No
// focus at all counts as held by the view. The second reading records where Qt put the focus, so
// callEnded() can tell that from a move by the user.
void FieldFocus::callStarts(const std::function<void()>& disable) {
    QWidget* before = focusNow();
    heldBeforeCall_ = !before || view_->isAncestorOf(before);
    disable();
    parkedAt_ = focusNow();
}

// Gives the focus back only if it is nowhere, still where it was parked, or inside the view; a
// user who went to a field elsewhere in the window keeps it. Enable the fields first: a disabled
// field stays pending until the view is next shown or another request comes. Without a preceding
// callStarts() this does nothing.
void FieldFocus::callEnded(QWidget* field) {
    QWidget* now = focusNow();
    if (heldBeforeCall_ && (!now || now == parkedAt_ || view_->isAncestorOf(now))) request(field);
    heldBeforeCall_ = false;
    parkedAt_ = nullptr;
}

bool FieldFocus::eventFilter(QObject* watched, QEvent* event) {
    // Shown: its children are on screen once the event has been handled.
    if (watched == view_ && event->type() == QEvent::Show && wanted_)
        QTimer::singleShot(0, this, &FieldFocus::give);
    // The filter only observes, so the view still handles its own events.
    return false;
}

void FieldFocus::give() {
    // A field that is not ready stays in wanted_ for a later try. The QPointer turns null if the
    // field is destroyed while waiting.
    if (!wanted_ || !wanted_->isVisible() || !wanted_->isEnabled()) return;
    // Cleared before the focus moves, so one request is served once and later shows of the view do
    // not pull the focus back.
    QWidget* field = std::exchange(wanted_, nullptr);
    field->setFocus(Qt::OtherFocusReason);
    QWidget* window = field->window();
    QWidget* active = QApplication::activeWindow();
    // With no active window the user is in another application, and the window does not push
    // itself forward. An open modal dialog also keeps its place.
    if (window->isVisible() && active && active != window && !QApplication::activeModalWidget()) {
        window->raise();
        window->activateWindow();
    }
}

// --- CodeField ---

CodeField::CodeField(QWidget* parent) : QLineEdit(parent) {
    QObject::connect(this, &QLineEdit::textChanged, this, [this] { filter(); });
}

// Rebuilds the text from its first six ASCII digits and puts the cursor after the digits that
// stood before it. "12a34" with the cursor at 3 becomes "1234" with the cursor at 2.
void CodeField::filter() {
    if (filtering_) return;
    const QString now = text();
    QString kept;
    int cursorAt = 0;
    const int cursor = cursorPosition();
    for (int i = 0; i < now.size() && kept.size() < 6; ++i) {
        QChar c = now.at(i);
        if (c < QChar('0') || c > QChar('9')) continue;
        kept += c;
        if (i < cursor) cursorAt = static_cast<int>(kept.size());
    }
    // setText() moves the cursor to the end and clears the undo history, so a text that is already
    // digits only is left alone.
    if (kept == now) return;
    // setText() emits textChanged again, which would call this method from within itself; the flag
    // ends that second call at once.
    filtering_ = true;
    setText(kept);
    setCursorPosition(cursorAt);
    filtering_ = false;
}

// --- SmallSpinner ---

SmallSpinner::SmallSpinner(QWidget* parent, int px) : QWidget(parent), turn_(new QVariantAnimation(this)) {
    setFixedSize(px, px);
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(1000);
    turn_->setLoopCount(-1);
    // Rounds the running angle down to a multiple of 45, so 100 degrees shows as 90.
    QObject::connect(turn_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // Eight steps a turn, as a small system spinner moves.
        angle_ = std::floor(v.toDouble() / 45) * 45;
        update();
    });
}

bool SmallSpinner::turning() const { return turn_->state() == QAbstractAnimation::Running; }

void SmallSpinner::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    // With reduced motion the animation is not started, and the spokes stay at the last angle.
    if (!viewSettings().reduceMotion) turn_->start();
}

void SmallSpinner::hideEvent(QHideEvent* e) {
    // A hidden spinner must not keep an endless animation ticking; showEvent() starts it again.
    turn_->stop();
    QWidget::hideEvent(e);
}

void SmallSpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPointF c = QRectF(rect()).center();
    qreal r = width() / 2.0;
    QColor ink = palette().color(QPalette::WindowText);
    for (int i = 0; i < 8; ++i) {
        // The spoke at the turning angle is darkest, the ones behind it fade.
        QColor k = look::withAlpha(ink, 0.2 + 0.8 * ((8 - i) % 8) / 8.0);
        p.save();
        p.translate(c);
        p.rotate(angle_ - i * 45);
        // The pen follows the size but stays at least 1.5 wide: 16 pixels give a radius of 8 and a
        // pen of 2, while 10 pixels would give 1.25 and get 1.5.
        p.setPen(QPen(k, std::max(1.5, r / 4), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.restore();
    }
}

// --- buttons ---

PrimaryButton::PrimaryButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFont(look::systemFont(15, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
}

QSize PrimaryButton::sizeHint() const {
    QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2 * 16, 32};
}

void PrimaryButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = VelorStyle::accent().in(palette());
    if (isDown()) fill = fill.darker(120);
    // The opacity holds for all that is painted after it, so face, title and focus ring fade
    // together when disabled.
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    QPainterPath face;
    face.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    p.fillPath(face, fill);
    p.setPen(Qt::white);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
        p.setPen(QPen(look::withAlpha(fill.lighter(150), 0.8), 2));
        p.drawPath(face);
    }
}

BorderedButton::BorderedButton(const QString& title, Size size, QWidget* parent)
    : QPushButton(title, parent), size_(size) {
    // The regular size sets no font and keeps the inherited one.
    if (size_ == Size::large) setFont(look::systemFont(15, QFont::Medium));
}

QSize BorderedButton::sizeHint() const {
    QFontMetrics fm(font());
    const bool large = size_ == Size::large;
    const int pad = large ? kLargePad : kPad;
    // The height grows with the font but has a floor: a regular button with a font height of 20 is
    // 28 high, and with 16 it is 26.
    return {fm.horizontalAdvance(text()) + 2 * pad, std::max(large ? 32 : 26, fm.height() + 8)};
}

void BorderedButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool dark = isDark(pal);
    // Read from the Active group even when disabled, since the opacity below already dims the
    // button and the Disabled colours would dim it twice.
    QColor fill = pal.color(QPalette::Active, QPalette::Button);
    // A press moves the face away from the window's shade: lighter on a dark palette, darker on a
    // light one.
    if (isDown()) fill = dark ? fill.lighter(125) : fill.darker(112);
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    QRectF face = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor edge = hasFocus() ? VelorStyle::accent().in(pal)
                             : look::withAlpha(pal.color(QPalette::Active, QPalette::WindowText), dark ? 0.22 : 0.25);
    p.setPen(QPen(edge, hasFocus() ? 1.5 : 1));
    p.setBrush(fill);
    p.drawRoundedRect(face, kRadius, kRadius);
    p.setPen(pal.color(QPalette::Active, QPalette::ButtonText));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

LinkButton::LinkButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}

QSize LinkButton::sizeHint() const {
    QFontMetrics fm(font());
    return {fm.horizontalAdvance(text()) + 2, fm.height() + 2};
}

void LinkButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QColor c = VelorStyle::accent().in(palette());
    // Disabled is tested first, so it takes precedence over the pressed look.
    if (!isEnabled()) c = look::withAlpha(c, 0.45);
    else if (isDown()) c = c.darker(130);
    p.setPen(c);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
}

void darkPage(QWidget* w) {
    w->setPalette(darkPalette());
    // A child widget does not paint its own background unless told to, and the page would show its
    // parent's colour.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    // The background is resolved against the dark palette set above, so that call has to come
    // first.
    p.setColor(QPalette::Window, VelorStyle::background().in(p));
    w->setPalette(p);
    w->setFont(VelorStyle::body());
}

// The knob's colours are taken from the area's palette at the time of the call, so set the palette
// before. The bar is 11 wide and the margins take 5, which leaves a knob of 6 whose radius of 3
// rounds its ends fully.
void pageScrollBars(QAbstractScrollArea* area) {
    const QColor ink = area->palette().color(QPalette::WindowText);
    const QString sheet = QStringLiteral(
        "QScrollBar { background: transparent; border: none; margin: 0; }"
        " QScrollBar:vertical { width: 11px; } QScrollBar:horizontal { height: 11px; }"
        " QScrollBar::handle { background: %1; border-radius: 3px; }"
        " QScrollBar::handle:vertical { min-height: 28px; margin: 2px 3px 2px 2px; }"
        " QScrollBar::handle:horizontal { min-width: 28px; margin: 2px 2px 3px 2px; }"
        " QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
        " QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        " QScrollBar::add-page, QScrollBar::sub-page { background: none; }");
    // The HexArgb form carries the alpha; the default name() would drop it and make the knob
    // opaque.
    const QString styled = sheet.arg(look::withAlpha(ink, 0.3).name(QColor::HexArgb),
                                     look::withAlpha(ink, 0.5).name(QColor::HexArgb));
    // Set on the bars and not on the area, whose content would otherwise inherit the sheet.
    area->verticalScrollBar()->setStyleSheet(styled);
    area->horizontalScrollBar()->setStyleSheet(styled);
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    // White at 40 of 255, about 16 %, lets the page show through. The sheet turns the frame's
    // border off, so the background alone fills the one pixel.
    line->setStyleSheet(QStringLiteral("background: rgba(255, 255, 255, 40); border: none;"));
    return line;
}

}  // namespace velor::app
