/*
 * Shows whether the system's helper is ready and builds the window that holds this view. Clicks
 * only call the model; the model's changed signal then brings control back to rebuild, which reads
 * the state afresh, so the view keeps no copy that could go stale. The model is held by reference
 * and must outlive the view.
 */
#include "app/account/views/account_view.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/model/core.h"
#include "app/views/main_view_model.h"

namespace velor::app {

AccountView::AccountView(Core& core, QWidget* parent) : QWidget(parent), core_(core) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(14);
    helper_ = new QLabel(this);
    // Without this, QLabel guesses the format and could render text that looks like markup.
    helper_->setTextFormat(Qt::PlainText);
    helper_->setWordWrap(true);
    install_ = new QPushButton(QString::fromUtf8(mainTexts::kInstallHelper), this);
    notBuilt_ = new QLabel(QString::fromUtf8(accountTexts::kNotBuilt), this);
    notBuilt_->setTextFormat(Qt::PlainText);
    notBuilt_->setWordWrap(true);
    close_ = new QPushButton(QString::fromUtf8(accountTexts::kClose), this);
    box->addWidget(helper_);
    box->addWidget(install_, 0, Qt::AlignLeft);
    box->addWidget(notBuilt_);
    box->addStretch(1);
    box->addWidget(close_, 0, Qt::AlignRight);
    QObject::connect(install_, &QPushButton::clicked, this, [this] { core_.install(); });
    QObject::connect(close_, &QPushButton::clicked, this, [this] { core_.setShowAccount(false); });
    QObject::connect(&core_, &Core::changed, this, &AccountView::rebuild);
    // The signal reports only later changes, so the first state is filled in here.
    rebuild();
}

QString AccountView::helperText() const { return helper_->text(); }

// An answering helper wins over a running check; the install button shows only when there is
// neither.
void AccountView::rebuild() {
    const Status& s = core_.status();
    bool checking = !s.helper && core_.helperChecking();
    bool prompt = !s.helper && !core_.helperChecking();
    helper_->setText(QString::fromUtf8(checking ? mainTexts::kCheckingHelper
                                       : prompt ? mainTexts::kHelperNeeded
                                                : accountTexts::kHelperReady));
    install_->setVisible(prompt);
    install_->setEnabled(!core_.busy());
}

// The window has no parent, so the caller owns it; root becomes its child and is deleted with it.
QWidget* makeCabinetWindow(QWidget* root) {
    auto* w = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                       Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    w->setWindowTitle(QString::fromUtf8(accountTexts::kWindowTitle));
    auto* box = new QVBoxLayout(w);
    box->setContentsMargins(0, 0, 0, 0);
    // Ties the window to its content's size, so the user cannot resize it.
    box->setSizeConstraint(QLayout::SetFixedSize);
    root->setParent(w);
    root->setFixedSize(500, 620);
    box->addWidget(root, 0, Qt::AlignCenter);
    // The size must be settled before centring: with the area's centre at (720, 450), a 500 x 620
    // window goes to (470, 140).
    w->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
    return w;
}

}  // namespace velor::app
