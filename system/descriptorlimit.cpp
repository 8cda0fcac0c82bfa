#include "system/descriptorlimit.h"

#include <QThreadPool>
#include <climits>

namespace {

// What the process opens for the rest of its work while connections fill the table, beyond what
// it holds at rest (the listening sockets of both families among them), measured
// with strace on the window (offscreen and on an X server, Qt 6.4, glibc 2.36):
// - a post to a host name: the lookup's eventfd, and what the resolver has open meanwhile,
//   one at a time (/etc/hosts, or its socket to the name server), also when it asks for IPv6
//   addresses after IPv4 ones: 2. A post to an IPv6 address written with an interface's name
//   opens one socket to look the name up, closed at once: fewer. The post's own socket is made
//   while the sender is idle and made anew only after the last one has been closed, also when
//   the next post goes over the other family;
// - the first error box: the icon theme's cache, which the toolkit keeps open, and the theme's
//   index file while it reads it: 2;
// - a program start: none. The child gets a copy of the table, and the start needs no pipe;
// - the refused connection itself, between its accept and its close: 1;
// - the presence's lookup of a copy found on the network, one at a time and beside a post's:
//   the same lookup, 2. (The system bus's socket is taken at the start, with the window.)
// Besides: a reverse lookup of a peer's address, on its own thread at the same time as all of
// that, which the caller adds (ReservedDescriptors' helpers).
constexpr int MeasuredBudget = 7;

// Set once, by RaiseDescriptorLimit at the start, before any other thread runs.
bool gStartingKept = false;
rlimit gStarting{};

} // namespace

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (gStartingKept || ::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    gStarting = limit;
    gStartingKept = true;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

rlimit StartingDescriptorLimit()
{
    if (gStartingKept)
        return gStarting;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

int SoftDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return int(limit.rlim_cur);
}

int ReservedDescriptors(int helpers)
{
    // Painting hands work to the toolkit's global thread pool (Qt 6.4 has no pool of its own
    // for it), and every thread of that pool opens an eventfd for its event dispatcher when it
    // starts; a thread that cannot have one ends the whole process (GLib: "Creating pipes for
    // GWakeup: Too many open files"). The window starts the pool's threads with it and keeps
    // them (taskbudget.h), but a pool left to itself lets idle threads go after 30 s and starts
    // them again when painting needs them, so their descriptors come and go: room is kept for
    // as many as the pool may run at once, which is one per CPU unless the program says
    // otherwise. The pool is not capped instead: it is the toolkit's, and painting is faster
    // for it. Its size is read anew each time, so a program that resizes it is followed.
    return QThreadPool::globalInstance()->maxThreadCount() + MeasuredBudget + helpers;
}
