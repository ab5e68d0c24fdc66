#include "app/model/instance_inbox.h"

#include "app/model/main_thread.h"
#include "app/platform/instance_channel.h"

namespace velor::app {

InstanceInbox::InstanceInbox(const std::string& folder, const std::string& identifier, QObject* parent)
    : QObject(parent) {
    auto server = InstanceServer::listen(folder, identifier, [this](std::vector<std::string> urls) {
        QStringList list;
        for (const auto& u : urls) list << QString::fromStdString(u);
        // Queued on this object: dropped if the inbox is gone before it runs.
        queueOn(this, [this, list] { emit handedOver(list); });
    });
    if (server)
        server_ = std::move(*server);
    else
        error_ = server.error().message;
}

// The server stops (and its thread ends) before the object it posts to goes.
InstanceInbox::~InstanceInbox() { server_.reset(); }

}  // namespace velor::app
