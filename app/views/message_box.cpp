#include "app/views/message_box.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace velor::app {
namespace {

QString text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

std::unique_ptr<QMessageBox> MessageBoxAlerts::build(const Alert& alert) {
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(QStringLiteral("Велор"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(text(alert.message));
    if (!alert.informative.empty()) {
        box->setInformativeText(text(alert.informative));
        // The text format above covers the main text only.
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setTextFormat(Qt::PlainText);
        else
            box->setInformativeText(Qt::convertFromPlainText(text(alert.informative)));
    }
    if (alert.buttons.empty()) {
        box->setStandardButtons(QMessageBox::Ok);
        box->setDefaultButton(QMessageBox::Ok);
        return box;
    }
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
        bool cancel = alert.buttons[i] == kCancelButton;
        QString title = text(alert.buttons[i]).replace(QLatin1Char('&'), QStringLiteral("&&"));
        QPushButton* b = box->addButton(title, cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
        b->setProperty("velorIndex", static_cast<int>(i));
        if (i == 0) box->setDefaultButton(b);
        if (cancel) box->setEscapeButton(b);
    }
    return box;
}

int MessageBoxAlerts::runModal(const Alert& alert) {
    auto box = build(alert);
    box->exec();
    if (alert.buttons.empty()) return 0;
    QAbstractButton* clicked = box->clickedButton();
    if (!clicked) {
        // Closed without a button: as the escape button, else the default.
        for (size_t i = 0; i < alert.buttons.size(); ++i)
            if (alert.buttons[i] == kCancelButton) return static_cast<int>(i);
        return 0;
    }
    return clicked->property("velorIndex").toInt();
}

}  // namespace velor::app
