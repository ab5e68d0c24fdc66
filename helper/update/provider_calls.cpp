// The update service's two provider calls reach the user helper's provider
// account: its lock and its token and bootstrap, and the sessions it opens
// (relayed by the system service while signed in).
#include <memory>

#include "helper/account/center_account.h"
#include "helper/account/center_session.h"
#include "helper/app.h"
#include "helper/update/updater.h"

namespace velor {

namespace {

class accountOfUpdates : public UpdateAccount {
public:
    explicit accountOfUpdates(std::shared_ptr<CenterAccount> a) : a_(std::move(a)) {}
    std::unique_lock<std::mutex> lock() override { return std::unique_lock(a_->mu); }
    UpdateAccountCopy copyLocked() override {
        return {a_->token, a_->list.Serial, std::make_shared<const bootstrap>(a_->list)};
    }

private:
    std::shared_ptr<CenterAccount> a_;
};

class sessionOfUpdates : public UpdateSession {
public:
    explicit sessionOfUpdates(centerSession s) : s_(std::move(s)) {}
    ~sessionOfUpdates() override { s_.Close(); }
    Result<std::string> request(const callContext& ctx, const std::string& method, const std::string& path,
                                const std::string& token, const std::string& body) override {
        // No body is JSON null, as every bodiless call of the account sends it.
        return centerRequestText(ctx, s_, method, path, token, body.empty() ? std::string("null") : body);
    }

private:
    centerSession s_;
};

}  // namespace

std::shared_ptr<UpdateAccount> providerUpdateAccount(UserApp& app) {
    if (!app.account) return nullptr;
    return std::make_shared<accountOfUpdates>(app.account);
}

UpdateOpenSession providerUpdateSessions(UserApp& app) {
    std::weak_ptr<CenterAccount> weak = app.account;
    return [weak](const callContext& ctx, const UpdateAccountCopy& copy) -> Result<std::unique_ptr<UpdateSession>> {
        auto account = weak.lock();
        if (!account || !copy.list) return fail(kSignInFirst);
        auto s = account->openSession(ctx, *copy.list);
        if (!s) return s.error();
        return std::unique_ptr<UpdateSession>(std::make_unique<sessionOfUpdates>(std::move(*s)));
    };
}

}  // namespace velor
