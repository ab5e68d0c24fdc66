// The system's notification centre behind a port: categories with their
// actions, the user's authorization, notifications added and removed by
// identifier, and the centre's two questions to its delegate (how to present
// a notification that arrives while the application is active, and what the
// user answered). Answers and questions come on threads of the centre, never
// the caller's; a delegate hands its work to its own thread.
//
// The stand-in of this machine keeps the centre's state in a file of the
// simulated home ("<home>/.macsim/notifications.json"): what was registered,
// asked and posted, and the user's side (the authorization answer and
// responses waiting to be delivered), so that tests and black-box checks read
// what the application posted and answer as the user.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// What the stand-in's file holds.
struct SimNotificationRecord {
    std::vector<NotificationCategory> categories;
    bool grant = true;                   // the user's answer to an authorization request
    int64_t authorizationRequests = 0;   // how often the application asked
    std::vector<NotificationRequest> pending;
    // Delivered notifications, with the presentation options the delegate gave.
    struct Delivered {
        NotificationRequest request;
        unsigned presented = 0;
        bool operator==(const Delivered&) const = default;
    };
    std::vector<Delivered> delivered;
    int64_t added = 0;  // notifications added in all
    std::vector<NotificationResponse> responses;  // the user's, not yet delivered
    int64_t completed = 0;                        // responses whose completion ran
};

class SimNotificationCenter : public NotificationCenter {
public:
    // The state file of the simulated home.
    SimNotificationCenter();
    // The state in this file.
    explicit SimNotificationCenter(std::string path);
    ~SimNotificationCenter() override;

    void setDelegate(NotificationDelegate* delegate) override;
    void setCategories(std::vector<NotificationCategory> categories) override;
    void requestAuthorization(unsigned options, std::function<void(bool granted)> answered) override;
    void add(const NotificationRequest& request) override;
    void removePending(const std::vector<std::string>& identifiers) override;
    void removeDelivered(const std::vector<std::string>& identifiers) override;

    // "<home>/.macsim/notifications.json".
    static Result<std::string> defaultPath();
    // The record as stored (an empty one when there is no file).
    static Result<SimNotificationRecord> read(const std::string& path);
    // The user's side: the answer to the next authorization requests, and a
    // response that the centre delivers to its delegate soon after.
    static velor::Status setGrant(const std::string& path, bool grant);
    static velor::Status respond(const std::string& path, const NotificationResponse& response);

private:
    void run(std::stop_token stop);
    void deliverResponses();
    void enqueue(std::function<void()> job);

    std::string path_;
    std::mutex delegateMu_;  // held while the delegate is asked
    NotificationDelegate* delegate_ = nullptr;
    std::mutex jobsMu_;
    std::condition_variable_any jobsCv_;
    std::deque<std::function<void()>> jobs_;
    std::jthread worker_;
};

}  // namespace velor::app
