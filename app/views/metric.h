// A metric tile of the main window: a small caption over one measured value,
// exactly `width` wide whatever its texts, each text on one line and cut
// with an ellipsis when it is longer; the value in a monospaced font, so
// digits keep their places as it changes. The hint is its tooltip.
#pragma once

#include <QString>
#include <QWidget>

namespace velor::app {

class Metric : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTitlePx = 9;
    static constexpr int kValuePx = 13;
    static constexpr int kLineGap = 2;

    Metric(const QString& title, const QString& value, int width, const QString& hint, QWidget* parent = nullptr);

    void setValue(const QString& value);
    const QString& title() const { return title_; }
    const QString& value() const { return value_; }
    const QFont& titleFont() const { return titleFont_; }
    const QFont& valueFont() const { return valueFont_; }
    // The texts as drawn, cut to the width.
    QString shownTitle() const;
    QString shownValue() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int width_;
    QString title_;
    QString value_;
    QFont titleFont_;
    QFont valueFont_;
};

}  // namespace velor::app
