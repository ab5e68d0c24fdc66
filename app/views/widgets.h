// Widgets the account window and the cabinet share: running text with extra
// line spacing (optionally clamped to a number of lines), the code field,
// the small spinner, the primary and link buttons, and a plain-text label.
// Every text they show is plain text, never markup.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "app/views/velor_style.h"

class QAbstractScrollArea;
class QFrame;
class QLabel;
class QVariantAnimation;

namespace velor::app {

// Settings of the application's views. Linux has no system setting to
// reduce motion, so it is the application's own. With manualTicks the
// periodic ticks of the badge and the pairing countdown are not timed: the
// tests call them.
struct ViewSettings {
    bool reduceMotion = false;
    bool manualTicks = false;
};
ViewSettings& viewSettings();

// Plain text wrapped onto as many lines as it needs (or at most maxLines,
// the last one ending in "…"), with `spacing` extra pixels between lines,
// which QLabel cannot do without rich text.
class Paragraph : public QWidget {
    Q_OBJECT
public:
    explicit Paragraph(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    void setColour(const PaletteColour& c);
    void setColour(const QColor& c);
    void setSpacing(qreal extra);
    // 0: no limit.
    void setMaximumLines(int lines);
    // The lines as laid out at this width, for tests.
    QStringList lines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* e) override;

private:
    struct Line {
        QString text;
        qreal y;
    };
    std::vector<Line> layout(qreal width, qreal* height) const;

    QString text_;
    std::optional<PaletteColour> role_;
    QColor colour_;
    qreal spacing_ = 5;
    int maxLines_ = 0;
};

// The muted running text of the sign-in views, in the body font.
Paragraph* paragraph(const QString& text, QWidget* parent = nullptr);

// The dark scheme, the background colour and the body font of a page.
void darkPage(QWidget* page);
// A one-pixel line across the page, light on the dark scheme.
QFrame* divider(QWidget* parent);
// The page's scroll bars as the platform draws them over a page: a slim
// rounded knob in the page's text colour on no track, without arrow buttons.
void pageScrollBars(QAbstractScrollArea* area);

// A text field of the sign-in views and the cabinet: the placeholder, the
// body font, a rounded border and padding, in the colours of pal (the page's
// palette: a style sheet's own palette() is the application's).
void styleField(QLineEdit* f, const QString& placeholder, const QPalette& pal);

// A one-line plain-text label.
QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent = nullptr);

// A text field that keeps only ASCII digits, at most six of them, filtered
// after every change however it came (typing, pasting, setText).
class CodeField : public QLineEdit {
    Q_OBJECT
public:
    explicit CodeField(QWidget* parent = nullptr);

private:
    void filter();
    bool filtering_ = false;
};

// The keyboard focus for the first field of a sign-in or pairing step.
// request() gives the field the focus as soon as it is on screen and
// enabled: at once when it is, else when the view is next shown. When the
// field's window is shown while another window of the application is the
// active one, the field's window comes forward too: the step has just
// appeared there, and what the user types next is meant for it.
class FieldFocus : public QObject {
    Q_OBJECT
public:
    explicit FieldFocus(QWidget* view);
    void request(QWidget* field);
    // A call's waiting disables the view's fields, which takes the focus
    // from the one that had it. callStarts runs disable (the view's own
    // rendering of the wait) and notes where the focus was before and went
    // after; callEnded gives field the focus back when it was in the view
    // and the user has not moved it since.
    void callStarts(const std::function<void()>& disable);
    void callEnded(QWidget* field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void give();
    QWidget* focusNow() const;

    QWidget* view_;
    QPointer<QWidget> wanted_;
    bool heldBeforeCall_ = false;
    QPointer<QWidget> parkedAt_;
};

// A small turning progress indicator; still when motion is reduced.
class SmallSpinner : public QWidget {
    Q_OBJECT
public:
    explicit SmallSpinner(QWidget* parent = nullptr, int px = 16);
    bool turning() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;

private:
    QVariantAnimation* turn_;
    qreal angle_ = 0;
};

// The prominent bordered button of large size: the accent filled, white title.
class PrimaryButton : public QPushButton {
    Q_OBJECT
public:
    explicit PrimaryButton(const QString& title = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// The bordered button of the standard style: a rounded face in the palette's
// button colour with a thin border, its title centred with room on either
// side. Large is the size of the primary button beside it.
class BorderedButton : public QPushButton {
    Q_OBJECT
public:
    enum class Size { regular, large };
    static constexpr int kPad = 12;       // either side of the title, regular
    static constexpr int kLargePad = 16;  // and large
    static constexpr qreal kRadius = 6;

    explicit BorderedButton(const QString& title = {}, Size size = Size::regular, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Size size_;
};

// A button that looks like a link: its title in the accent colour, no chrome.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    explicit LinkButton(const QString& title = {}, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

}  // namespace velor::app
