#include "app/views/message_box.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "app/views/look.h"
#include "app/views/qtext.h"

namespace velor::app {
namespace {

// The answer of a box closed by hand: the escape button, else the default.
int closedByHand(const Alert& alert) {
    for (size_t i = 0; i < alert.buttons.size(); ++i)
        if (alert.buttons[i] == kCancelButton) return static_cast<int>(i);
    return 0;
}

// The index of the button that ended the box.
int answerOf(QMessageBox& box, const Alert& alert) {
    if (alert.buttons.empty()) return 0;
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked) return closedByHand(alert);
    return clicked->property("velorIndex").toInt();
}

class OpenBox : public AlertPort::Open {
public:
    explicit OpenBox(QMessageBox* box) : box_(box) {}
    ~OpenBox() override { close(); }
    void close() override {
        if (!box_) return;
        QMessageBox* b = box_;
        box_ = nullptr;
        b->disconnect();
        b->close();
        b->deleteLater();
    }

private:
    QPointer<QMessageBox> box_;
};

// Keeps a box above the application's windows. Both of them float, and the
// window manager keeps a box above the window it belongs to only: a click
// on the other window brought that one over the box. Whenever a window of
// the application (not a panel or another box) is pressed or comes
// forward, the box comes forward again.
class KeptAbove : public QObject {
public:
    explicit KeptAbove(QMessageBox* box) : QObject(box), box_(box) {
        qApp->installEventFilter(this);
        QObject::connect(qApp, &QGuiApplication::focusWindowChanged, this, &KeptAbove::later);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if ((type == QEvent::MouseButtonPress || type == QEvent::WindowActivate) && watched->isWidgetType()) {
            QWidget* w = static_cast<QWidget*>(watched)->window();
            if (w != box_ && w->windowType() == Qt::Window) later();
        }
        return false;
    }

private:
    // After the window manager has raised the other window.
    void later() {
        QTimer::singleShot(0, this, [this] {
            if (!box_->isVisible()) return;
            QWindow* focus = QGuiApplication::focusWindow();
            // Not over a panel or box of its own that took the front.
            if (focus && focus != box_->windowHandle() && focus->type() != Qt::Window) return;
            box_->raise();
        });
    }

    QMessageBox* box_;
};

// Wraps no narrower than the readable width, and not wider than the text.
void readable(QLabel* label) {
    label->setWordWrap(true);
    int natural = QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2;
    label->setMinimumWidth(std::min(natural, MessageBoxAlerts::kTextWidth));
}

// The look of what a box over window covers: the innermost surface at the
// window's middle that paints its own background (a page), else the
// window's own. The pages of one window need not share a look.
QPalette coveredLook(QWidget* window) {
    QWidget* surface = window;
    for (QWidget* w = window->childAt(window->rect().center()); w && w != window; w = w->parentWidget())
        if (w->autoFillBackground()) {
            surface = w;
            break;
        }
    // Every role as the surface draws it: an inherited palette names none
    // as its own, and the box would fall back to the application's.
    QPalette look = surface->palette();
    look.setResolveMask(~QPalette::ResolveMask(0));
    return look;
}

}  // namespace

std::unique_ptr<QMessageBox> MessageBoxAlerts::build(const Alert& alert, QWidget* owner) {
    // A dialog of its owner: the window manager keeps it above that window.
    auto box = std::make_unique<QMessageBox>(owner);
    new KeptAbove(box.get());
    // A window does not take its owner's palette by itself; it takes the
    // look of the page it is shown over.
    if (owner) box->setPalette(coveredLook(owner));
    box->setWindowTitle(QStringLiteral("Велор"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(u8(alert.message));
    if (!alert.informative.empty()) {
        box->setInformativeText(u8(alert.informative));
        // The text format above covers the main text only.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
        else
            box->setInformativeText(Qt::convertFromPlainText(u8(alert.informative)));
    }
    if (auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        readable(title);
    }
    if (auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        readable(informative);
    if (alert.buttons.empty()) {
        // Not Qt's standard button: its Russian catalogue leaves it "OK".
        QPushButton* ok = box->addButton(u8(kOkButton), QMessageBox::AcceptRole);
        ok->setProperty("velorIndex", 0);
        box->setDefaultButton(ok);
        box->setEscapeButton(ok);
        return box;
    }
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        bool cancel = alert.buttons[i] == kCancelButton;
        QString title = u8(alert.buttons[i]).replace(QLatin1Char('&'), QStringLiteral("&&"));
        QPushButton* b = box->addButton(title, cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        b->setProperty("velorIndex", static_cast<int>(i));
        if (i == 0) box->setDefaultButton(b);
        if (cancel) box->setEscapeButton(b);
        if (static_cast<int>(i) == alert.destructive) {
            // The platform's red for a button that destroys something.
            QPalette red = b->palette();
            for (auto group : {QPalette::Active, QPalette::Inactive})
                red.setColor(group, QPalette::ButtonText, look::red(red));
            b->setPalette(red);
        }
    }
    return box;
}

int MessageBoxAlerts::runModal(const Alert& alert) {
    QWidget* owner = owner_ ? owner_() : nullptr;
    auto box = build(alert, owner && owner->isVisible() ? owner->window() : nullptr);
    // Modal to the whole application, as before, and above both floating
    // windows, not only its owner: the other one may lie over the owner.
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    QPointer<QMessageBox> alive(box.get());
    box->exec();
    if (!alive) {
        // Gone with its owner while open: as closed by hand.
        (void)box.release();
        return closedByHand(alert);
    }
    return answerOf(*box, alert);
}

std::unique_ptr<AlertPort::Open> MessageBoxAlerts::open(const Alert& alert, QWidget* window,
                                                        std::function<void(int)> answered) {
    QMessageBox* box = build(alert, window ? window->window() : nullptr).release();
    if (window) {
        box->setWindowFlags(box->windowFlags() | Qt::Sheet);
        box->setWindowModality(Qt::WindowModal);
    }
    // Above its window, as runModal's: both windows float, and a box in the
    // normal layer went under them at their next click.
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    QObject::connect(box, &QMessageBox::finished, box, [box, alert, answered = std::move(answered)] {
        int index = answerOf(*box, alert);
        box->deleteLater();
        answered(index);
    });
    box->open();
    return std::make_unique<OpenBox>(box);
}

}  // namespace velor::app
