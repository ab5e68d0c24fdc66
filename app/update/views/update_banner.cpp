/*
 * A row with a title and an update button that stays hidden until setUpdate makes it available. A
 * click runs the callback given at construction.
 */
#include "app/update/views/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace velor::app {

UpdateBanner::UpdateBanner(std::function<void()> check, QWidget* parent)
    : QWidget(parent), title_(new QLabel(this)), button_(new QPushButton(QStringLiteral("Обновить"), this)) {
    setObjectName(QStringLiteral("updateBanner"));
    title_->setObjectName(QStringLiteral("updateBannerTitle"));
    // Plain text keeps any tags in a title visible as characters.
    title_->setTextFormat(Qt::PlainText);
    QFont f = title_->font();
    f.setPixelSize(14);
    f.setWeight(QFont::DemiBold);
    title_->setFont(f);
    button_->setObjectName(QStringLiteral("updateBannerButton"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(title_);
    // The stretch takes the spare width, keeping title and button at opposite ends.
    row->addStretch(1);
    row->addWidget(button_);
    connect(button_, &QPushButton::clicked, this, [check = std::move(check)] {
        // An empty std::function would throw when called.
        if (check) check();
    });
    hide();
}

void UpdateBanner::setUpdate(bool available, const QString& title) {
    title_->setText(title);
    setVisible(available);
}

}  // namespace velor::app
