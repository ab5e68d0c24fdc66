// The account cabinet: the content of the account window while the account
// is signed in. It loads the cabinet data from the user helper, keeps the
// last good copy, and shows one page at a time (overview, plans, payment,
// add device, approval, help) between a fixed header and footer.
//
// The stateless pages are rebuilt from the view's state at every change of
// it; the approval view lives as long as the page stays "approve" with data
// loaded, so a reload does not reset it. The reactions to the account
// compare with the last account the view saw: the model announces a change
// at every poll. Replies are applied only while the generation, the signed-in
// flag and the device id they were sent under still hold; a device change
// renews the generation.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/client/cabinet_data.h"
#include "app/platform/alerts.h"
#include "common/clock.h"

class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;

namespace velor::app {

class Core;
class DeviceCodeApprovalView;

// Opens web and mail addresses in the system's programs; tests put a fake in
// its place.
using UrlOpener = std::function<void(const std::string& url)>;
UrlOpener& urlOpener();

// The build's addresses of the add-device and help pages.
struct CabinetLinks {
    static const char* download();  // the web site's download section
    static const char* chat();      // the support chat
    static const char* mail();      // the support mailbox (mailto:)
};

// The header's title of a page; any page without a title of its own reads "Оплата".
const char* cabinetTitle(const std::string& page);

class CabinetView : public QWidget {
    Q_OBJECT
public:
    explicit CabinetView(Core& core, std::function<void()> close = {}, QWidget* parent = nullptr);
    ~CabinetView() override;

    // Coming on screen: records "cabinet_open" and loads. The owner calls it.
    void appeared();
    void load(bool manual);
    void navigate(const std::string& page);
    void remove(const CabinetDevice& device);
    // The 60-second clock's event (a timer runs it unless ticks are manual).
    void tick();
    // The footer menu's item: asks whether to sign out.
    void askLogout();
    // The refresh button's action.
    void refresh();
    void choosePlan(const std::string& id);
    void askRemoval(const CabinetDevice& device);

    const std::optional<CabinetData>& cabinet() const { return cabinet_; }
    bool loading() const { return loading_; }
    const std::string& failure() const { return failure_; }
    const std::string& selectedPlan() const { return selectedPlan_; }
    const std::string& page() const { return page_; }
    SysTime now() const { return now_; }
    const std::optional<CabinetDevice>& pendingRemoval() const { return pendingRemoval_; }
    bool removing() const { return removing_; }
    bool showLogout() const { return showLogout_; }
    bool manualRefresh() const { return manualRefresh_; }
    // The content column's opacity as it stands.
    double contentOpacity() const;

    QToolButton* backButton() const { return back_; }
    QLabel* titleLabel() const { return title_; }
    QToolButton* refreshButton() const { return refresh_; }
    QToolButton* helpButton() const { return help_; }
    QToolButton* menuButton() const { return menuButton_; }
    QMenu* accountMenu() const { return menu_; }
    // The widget of the page (or of the spinner or unavailable texts) shown now.
    QWidget* pageView() const { return pageView_; }
    DeviceCodeApprovalView* approval() const { return approval_; }
    QLabel* failureLabel() const { return failureLabel_; }

private:
    void render();
    void renderHeader();
    void renderBody();
    void renderAlerts();
    void accountChanged();
    void setDimmed();
    QWidget* createHeader();
    QWidget* createContent();
    QWidget* createFooter();
    void startClock();
    QWidget* overview(const CabinetData& d);
    void addSubscriptionRows(const CabinetSubscription& s, QWidget* page, QVBoxLayout* b);
    QWidget* statusRow(const CabinetSubscription& s, QWidget* page);
    void addDeviceRows(const CabinetData& d, QWidget* page, QVBoxLayout* b);
    QWidget* deviceRow(const CabinetDevice& dev, bool locked, QWidget* page);
    QWidget* removalSpinner(QWidget* page);
    QWidget* plans(const CabinetData& d);
    QWidget* payment(const CabinetData& d);
    QWidget* addDevice(const CabinetData& d);
    QWidget* help();
    QPushButton* primary(const QString& title, QWidget* parent, std::function<void()> action);
    void logout();

    Core& core_;
    std::function<void()> close_;
    std::optional<CabinetData> cabinet_;
    bool loading_ = false;
    std::string failure_;
    std::string selectedPlan_;
    std::string page_ = "overview";
    SysTime now_;
    std::optional<CabinetDevice> pendingRemoval_;
    bool removing_ = false;
    bool showLogout_ = false;
    bool manualRefresh_ = false;
    uint64_t generation_;
    bool reduceMotion_;
    std::string seenDevice_;
    std::optional<uint64_t> seenRevision_;

    std::unique_ptr<AlertPort::Open> removalAlert_;
    std::unique_ptr<AlertPort::Open> logoutAlert_;

    QToolButton* back_;
    QLabel* title_;
    QToolButton* refresh_;
    QWidget* refreshContent_ = nullptr;
    bool refreshTurning_ = false;
    QToolButton* help_;
    QToolButton* menuButton_;
    QMenu* menu_;
    QWidget* column_;
    QVBoxLayout* columnBox_;
    QGraphicsOpacityEffect* opacity_;
    QVariantAnimation* fade_;
    QLabel* failureLabel_;
    QWidget* pageView_ = nullptr;
    DeviceCodeApprovalView* approval_ = nullptr;
    QTimer* clock_ = nullptr;
};

}  // namespace velor::app
