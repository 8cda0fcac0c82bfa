#include "uithreadqueue.h"

#include "exceptions.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

UiThreadQueue::UiThreadQueue()
{
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWake < 0)
        throw ESockError("Initializaton of windows sockets failed");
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
    {
        std::lock_guard lock(FLock);
        FWork.push_back(std::move(work));
    }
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
    // Reset the count first: anything posted from here on signals again.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(FWake, &count, sizeof count);
    // One item at a time, so that work which runs a nested event loop leaves the rest to a
    // nested run in the same order.
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(FLock);
            if (FWork.empty())
                return;
            work = std::move(FWork.front());
            FWork.pop_front();
        }
        try {
            work();
        } catch (...) {
            // The error goes on to the event loop's handling; what is left runs next time.
            Signal();
            throw;
        }
    }
}
