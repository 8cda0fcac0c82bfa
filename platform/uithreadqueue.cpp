#include "platform/uithreadqueue.h"

#include "platform/sockerrors.h"
#include "system/exceptions.h"
#include "system/quietly.h"

#include <QSocketNotifier>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int MaxBatch = 16;
// How long work that can wait waits at most for the queue to run anyway.
constexpr long LaterMilliseconds = 10;

void Drain(int fd)
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

} // namespace

UiThreadQueue::UiThreadQueue()
{
    FWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FLaterTimer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (FWake < 0 || FLaterTimer < 0) {
        if (FWake >= 0)
            ::close(FWake);
        if (FLaterTimer >= 0)
            ::close(FLaterTimer);
        // The queue is part of a listener: a listener that cannot be built fails with the text of
        // a socket that cannot be set up, whatever part of it failed, since that one text is
        // what the window's start-up shows for it. (Both fail the same way: no descriptor.)
        throw ESockError(sockerrors::SetupFailed);
    }
    FNotifier = std::make_unique<QSocketNotifier>(FWake, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, FNotifier.get(), [this] { Run(); });
    FLaterNotifier = std::make_unique<QSocketNotifier>(FLaterTimer, QSocketNotifier::Read);
    QObject::connect(FLaterNotifier.get(), &QSocketNotifier::activated, FLaterNotifier.get(), [this] {
        Drain(FLaterTimer);
        {
            std::lock_guard lock(FLock);
            FLaterArmed = false;
        }
        Run();
    });
}

UiThreadQueue::~UiThreadQueue()
{
    FNotifier.reset();
    FLaterNotifier.reset();
    Clear();
    ::close(FWake);
    ::close(FLaterTimer);
}

void UiThreadQueue::Post(std::function<void()> work)
{
    bool signal;
    {
        std::lock_guard lock(FLock);
        FWork.push_back(std::move(work));
        signal = !FSignalled;
        FSignalled = true;
    }
    // The descriptor stays signalled while work is queued (Run resets it only once it finds
    // the queue empty): only the work that finds it reset needs to signal it.
    if (signal)
        Signal();
}

void UiThreadQueue::PostLater(std::function<void()> work)
{
    bool arm;
    {
        std::lock_guard lock(FLock);
        FWork.push_back(std::move(work));
        // A signalled queue runs this in its turn. Otherwise the timer does, unless it is armed
        // already, for work that came before this and runs before it.
        arm = !FSignalled && !FLaterArmed;
        FLaterArmed = FLaterArmed || arm;
    }
    if (arm)
        ArmLaterTimer(true);
}

void UiThreadQueue::Signal()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
}

void UiThreadQueue::ArmLaterTimer(bool arm)
{
    itimerspec in{};
    if (arm)
        in.it_value.tv_nsec = LaterMilliseconds * 1000 * 1000;
    ::timerfd_settime(FLaterTimer, 0, &in, nullptr);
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
    // nested run in the same order; and a bounded number of them, so that workers that never
    // stop posting cannot keep the window from its own events. What is left comes on the next
    // pass of the event loop, with the descriptor still signalled for it.
    for (int done = 0;; ++done) {
        std::function<void()> work;
        {
            std::lock_guard lock(FLock);
            if (FWork.empty()) {
                // Reset under the lock: work posted from here on finds the queue reset and
                // signals again. Work that can wait has all run: its timer has nothing to do.
                if (FSignalled)
                    Drain(FWake);
                FSignalled = false;
                if (FLaterArmed)
                    ArmLaterTimer(false);
                FLaterArmed = false;
                return;
            }
            if (done == MaxBatch) {
                // Only work that can wait may be left in a queue that is not signalled (run
                // from its timer): the next pass needs the signal all the same.
                if (!FSignalled)
                    Signal();
                FSignalled = true;
                return;
            }
            work = std::move(FWork.front());
            FWork.pop_front();
        }
        // Work handed over by the listening side fails quietly, like everything there.
        Quietly("work handed to the user-interface thread", work);
    }
}
