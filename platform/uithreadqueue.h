#pragma once
// UiThreadQueue: hands work from worker threads to the thread that made the queue (the
// user-interface thread). Posting takes the queue's own lock and, when the queue was not
// signalled yet, signals an eventfd that a QSocketNotifier watches; it stays signalled until the
// queue has been run empty. So the hand-over costs nothing while idle, one wake-up for any
// number of items under load, and is a plain mutex hand-over as far as the workers and
// ThreadSanitizer can see.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

class UiThreadQueue {
public:
    // Made on the thread that is to run the work; fails with ESockError without a descriptor.
    UiThreadQueue();
    // Drops what is still queued, unrun.
    ~UiThreadQueue();
    UiThreadQueue(const UiThreadQueue&) = delete;
    UiThreadQueue& operator=(const UiThreadQueue&) = delete;

    // From any thread: work runs on the queue's thread, after everything posted before it.
    void Post(std::function<void()> work);
    // From any thread: work that can wait. It keeps its place among the work posted before and
    // after it, but does not wake the queue's thread of its own: it runs with the work before
    // it when that thread runs the queue, and at the latest 10 ms after it was posted or after
    // the last work posted before it has run, whichever is later, also while the queue never
    // runs empty.
    void PostLater(std::function<void()> work);
    // Drops what is still queued, unrun (on the queue's thread).
    void Clear();

private:
    void Run();
    void Signal();
    void ArmLaterTimer(bool arm);

    std::mutex FLock;
    std::deque<std::function<void()>> FWork;
    // Under the lock: the eventfd has been signalled and not yet reset (the queue's thread
    // will run the queue); the timer for work that can wait is armed.
    bool FSignalled = false;
    bool FLaterArmed = false;
    int FWake = -1;
    int FLaterTimer = -1; // a timerfd, armed when work that can wait comes into a queue not signalled
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::unique_ptr<QSocketNotifier> FLaterNotifier;
};
