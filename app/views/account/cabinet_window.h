// The account window's shell: the window the delegate keeps for the account
// views, and the turning refresh symbol of the cabinet's header.
#pragma once

#include "app/views/symbols.h"

class QVariantAnimation;

namespace velor::app {

inline constexpr int kAccountWidth = 500;
inline constexpr int kAccountHeight = 620;

// A new account window around root, not shown and with no close handling of
// its own: "Кабинет Велора", 500 x 620, titled and closable only, above
// normal windows, centred on the screen. Closing only hides it (the window
// is never deleted on close), so the caller keeps and reuses it.
QWidget* makeCabinetWindow(QWidget* root);

// The symbol "arrow.clockwise", turning clockwise one full turn every 0.85 s
// from 0 degrees from when it first comes on screen until it is removed.
class CabinetRefreshSpinner : public SymbolView {
    Q_OBJECT
    Q_PROPERTY(qreal angle READ angle)
public:
    explicit CabinetRefreshSpinner(int px = 16, QWidget* parent = nullptr);
    qreal angle() const { return angle_; }
    bool turning() const;

protected:
    void showEvent(QShowEvent* e) override;

private:
    QVariantAnimation* turn_;
    qreal angle_ = 0;
};

}  // namespace velor::app
