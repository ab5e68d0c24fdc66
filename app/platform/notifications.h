// The system's notification centre behind a port: categories with their
// actions, the user's authorization, notifications added and removed by
// identifier, and the centre's two questions to its delegate (how to present
// a notification that arrives while the application is active, and what the
// user answered). Answers and questions come on threads of the centre, never
// the caller's; a delegate hands its work to its own thread.
//
// The stand-in of this machine is in standin/notifications.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velor::app {

namespace notify {
// Authorization and presentation options, as bits.
inline constexpr unsigned kAlert = 1;
inline constexpr unsigned kSound = 2;
inline constexpr unsigned kBanner = 4;
// The response's action when the user clicked the notification itself, and
// when the user dismissed it.
inline constexpr const char* kDefaultAction = "default";
inline constexpr const char* kDismissAction = "dismiss";
}  // namespace notify

struct NotificationAction {
    std::string identifier;
    std::string title;
    bool foreground = false;  // brings the application to the foreground
    bool operator==(const NotificationAction&) const = default;
};

struct NotificationCategory {
    std::string identifier;
    std::vector<NotificationAction> actions;
    std::vector<std::string> intentIdentifiers;
    unsigned options = 0;
    bool operator==(const NotificationCategory&) const = default;
};

// A notification without a trigger: delivered as soon as it is added.
struct NotificationRequest {
    std::string identifier;
    std::string category;
    std::string title;
    std::string body;
    bool defaultSound = false;
    bool operator==(const NotificationRequest&) const = default;
};

struct NotificationResponse {
    std::string identifier;  // the request's
    std::string category;
    std::string action;      // an action's identifier, notify::kDefaultAction or notify::kDismissAction
    bool operator==(const NotificationResponse&) const = default;
};

class NotificationDelegate {
public:
    virtual ~NotificationDelegate() = default;
    // A notification arrives while the application is active: the
    // presentation options (notify:: bits).
    virtual unsigned willPresent(const NotificationRequest& request) = 0;
    // The user answered a notification; completion must be called once.
    virtual void didReceive(const NotificationResponse& response, std::function<void()> completion) = 0;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // nullptr for none. Returns after a question to the previous delegate
    // that is under way has been answered.
    virtual void setDelegate(NotificationDelegate* delegate) = 0;
    // Replaces every category the application had.
    virtual void setCategories(std::vector<NotificationCategory> categories) = 0;
    // answered runs once, on a thread of the centre.
    virtual void requestAuthorization(unsigned options, std::function<void(bool granted)> answered) = 0;
    virtual void add(const NotificationRequest& request) = 0;
    virtual void removePending(const std::vector<std::string>& identifiers) = 0;
    virtual void removeDelivered(const std::vector<std::string>& identifiers) = 0;
};

// The system's centre (on this machine, the stand-in's).
std::shared_ptr<NotificationCenter> systemNotificationCenter();

}  // namespace velor::app
