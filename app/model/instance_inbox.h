// The running copy's end of the instance channel, on the main thread: serves
// the channel from its own thread and hands every hand-over to the main
// thread as a signal.
#pragma once

#include <QObject>
#include <QStringList>

#include <memory>
#include <string>

namespace velor::app {

class InstanceServer;

class InstanceInbox : public QObject {
    Q_OBJECT
public:
    // Starts serving in folder for the bundle identifier; when that fails the
    // inbox stays without a server and error() says why (another copy then
    // cannot reach this one; the lock still keeps it from running).
    InstanceInbox(const std::string& folder, const std::string& identifier, QObject* parent = nullptr);
    ~InstanceInbox() override;

    bool serving() const { return server_ != nullptr; }
    const std::string& error() const { return error_; }

signals:
    // Another copy asked this one to come forward and open these links (often none).
    void handedOver(const QStringList& urls);

private:
    std::unique_ptr<InstanceServer> server_;
    std::string error_;
};

}  // namespace velor::app
