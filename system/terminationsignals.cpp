/*
 * Blocks three signals, collects them through a signalfd and emits each as received() from the
 * event loop, in the order Block(), construction, Watch().
 */
#include "system/terminationsignals.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Block() and the signalfd share this set: a signal only blocked would stay pending unread.
sigset_t Watched()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void TerminationSignals::Block()
{
    const sigset_t set = Watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    const sigset_t set = Watched();
    // Without it the signals stay blocked and pending: the program ends by its window only.
    FDescriptor = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

void TerminationSignals::Watch()
{
    if (FDescriptor < 0 || FNotifier)
        return;
    FNotifier = std::make_unique<QSocketNotifier>(FDescriptor, QSocketNotifier::Read);
    connect(FNotifier.get(), &QSocketNotifier::activated, this, &TerminationSignals::Read);
}

TerminationSignals::~TerminationSignals()
{
    // The notifier goes first, so it never watches a closed descriptor.
    FNotifier.reset();
    if (FDescriptor >= 0)
        ::close(FDescriptor);
}

void TerminationSignals::Read()
{
    signalfd_siginfo info;
    // Drains all that is pending; the non-blocking descriptor then fails the read, which ends the
    // loop.
    while (::read(FDescriptor, &info, sizeof info) == ssize_t(sizeof info))
        emit received(int(info.ssi_signo));
}
