#include "uithreadqueue.h"

#include "exceptions.h"
#include "sockerrors.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int MaxBatch = 16;

} // namespace

UiThreadQueue::UiThreadQueue()
{
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0)
        throw ESockError(sockerrors::SetupFailed);
    FNotifier = std::make_unique<QSocketNotifier>(FWake, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(), [this] { Run(); });
}

UiThreadQueue::~UiThreadQueue()
{
    FNotifier.reset();
    Clear();
    ::close(FWake);
}

void UiThreadQueue::Post(std::function<void()> work)
{
    bool wasEmpty;
    {
        std::lock_guard lock(FLock);
        wasEmpty = FWork.empty();
        FWork.push_back(std::move(work));
    }
    // The descriptor stays signalled while work is queued (Run resets it only once it finds
    // the queue empty): only the work that makes the queue non-empty needs to signal it.
    if (wasEmpty)
        Signal();
}

void UiThreadQueue::Signal()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
}

void UiThreadQueue::Clear()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(FLock);
        dropped.swap(FWork);
    }
    // Dropped outside the lock: what the work holds may take locks of its own as it goes.
}

void UiThreadQueue::Run()
{
    // One item at a time, so that work which runs a nested event loop leaves the rest to a
    // nested run in the same order (the descriptor is still signalled for it); and a bounded
    // number of them, so that workers that never stop posting cannot keep the window from its
    // own events. What is left comes on the next pass of the event loop.
    for (int done = 0; done < MaxBatch; ++done) {
        std::function<void()> work;
        {
            std::lock_guard lock(FLock);
            if (FWork.empty()) {
                // Reset under the lock: work posted from here on finds the queue empty and
                // signals again.
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(FWake, &count, sizeof count);
                return;
            }
            work = std::move(FWork.front());
            FWork.pop_front();
        }
        try {
            work();
        } catch (...) {
            // Work handed over by the listening side fails quietly, like everything there.
        }
    }
}
