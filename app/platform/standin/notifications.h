// The stand-in of this machine for the notification centre. It keeps the
// centre's state in a file of the simulated home
// ("<home>/.macsim/notifications.json"): what was registered, asked and
// posted, and the user's side (the authorization answer and responses waiting
// to be delivered), so that tests and black-box checks read what the
// application posted and answer as the user.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/notifications.h"
#include "common/result.h"

namespace velor::app {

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
