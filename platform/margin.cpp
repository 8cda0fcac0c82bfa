#include "platform/margin.h"

#include "platform/reverselookup.h"
#include "system/descriptorlimit.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// With the descriptor table full, how long the listener first waits before it looks again, and
// how long at most as the waits double.
constexpr int FirstFullTableRetryMs = 10;
constexpr int LastFullTableRetryMs = 1000;

} // namespace

Margin::Margin(int listening, std::function<void(bool on)> accepting)
    : FListening(listening), FAccepting(std::move(accepting)), FTasks(std::make_unique<TaskBudget>(ReverseLookupThreads)),
      FRetryMs(FirstFullTableRetryMs)
{
    // Set up now, while descriptors are to be had, with everything else that a full table
    // needs: a sanitizer's first look at an object's type needs a pipe, and at a full table it
    // would report the object as broken.
    FRetry.setSingleShot(true);
    QObject::connect(&FRetry, &QTimer::timeout, &FRetry, [this] { LookForAFreeDescriptor(); });
}

Margin::~Margin() = default;

void Margin::StartBurst()
{
    FLine = SoftDescriptorLimit() - ReservedDescriptors(ReverseLookupDescriptors);
    FTasks->LookAgainAtTheCap();
}

void Margin::AcceptFailed(int error)
{
    // The table is full, beyond even the descriptors kept for the rest of the process (or the
    // system's is). The connection stays waiting, and the notifier would fire again at once,
    // for ever: it is switched off until a descriptor is free again.
    FTableFull = error == EMFILE || error == ENFILE;
}

int Margin::Accepted(int fd, bool withWorker)
{
    FTableFull = false;
    FRetryMs = FirstFullTableRetryMs;
    // The descriptors from here up are the rest of the process's (descriptorlimit.h), and so
    // are the tasks beyond the budget (taskbudget.h): a connection that would hold one of
    // either is refused. A worker made ahead has its task already.
    const bool noTask = !withWorker && !FTasks->MayStart();
    FRefusing = fd >= FLine || noTask;
    if (!FRefusing)
        return 0;
    return fd >= FLine ? EMFILE : EAGAIN;
}

void Margin::EndBurst()
{
    if (FTableFull && !FStopped)
        StopAcceptingUntilDescriptorsFree();
}

void Margin::ConnectionEnded()
{
    if (FTableFull)
        AcceptAgain();
}

void Margin::Stop()
{
    FStopped = true;
    FRetry.stop();
}

// ---- a full descriptor table ---------------------------------------------------------------

void Margin::StopAcceptingUntilDescriptorsFree()
{
    // Nothing tells when another part of the process, or another process, closes a descriptor;
    // the end of a connection of this listener does (ConnectionEnded). Until then the listener
    // looks again now and then, each time twice as late, and otherwise costs nothing.
    FAccepting(false);
    FRetry.start(FRetryMs);
}

void Margin::LookForAFreeDescriptor()
{
    // Asked without an accept step, which would raise OnClientContact each time.
    const int probe = ::fcntl(FListening, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) {
        ::close(probe);
        AcceptAgain();
        return;
    }
    FRetryMs = std::min(2 * FRetryMs, LastFullTableRetryMs);
    FRetry.start(FRetryMs);
}

void Margin::AcceptAgain()
{
    if (FStopped)
        return;
    FRetry.stop();
    // A connection still waiting fires the notifier at once; the next accept step tells whether
    // the table has room for it.
    FTableFull = false;
    FAccepting(true);
}
