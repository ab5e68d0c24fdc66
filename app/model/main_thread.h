// Handing results of background work to the main thread. A background
// completion holds a Poster, never its owner: once the owner has closed its
// gate (first thing in its destructor), whatever is posted is dropped, and
// what was already queued is dropped by Qt with the owner's context object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace velor::app {

class MainThreadGate;

// Runs fn later on the thread of context (a queued call), or never if context
// is destroyed first. Every hand-over of background results to an object on
// the main thread goes through here.
void queueOn(QObject* context, std::function<void()> fn);

// Copyable, usable from any thread, and safe to outlive the gate.
class Poster {
public:
    Poster() = default;
    // Runs fn on the context object's thread, later, unless the gate is closed.
    void operator()(std::function<void()> fn) const;

private:
    friend class MainThreadGate;
    struct Shared {
        std::mutex mu;
        QObject* context = nullptr;
    };
    explicit Poster(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

class MainThreadGate {
public:
    explicit MainThreadGate(QObject* context);
    ~MainThreadGate() { close(); }
    MainThreadGate(const MainThreadGate&) = delete;
    MainThreadGate& operator=(const MainThreadGate&) = delete;

    Poster poster() const { return Poster(shared_); }
    // From here on nothing is posted; waits for a post under way to finish.
    void close();

private:
    std::shared_ptr<Poster::Shared> shared_;
};

}  // namespace velor::app
