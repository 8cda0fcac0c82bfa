#include "socketwait.h"

#include <QEventLoop>

bool EventLoopWait::Wait(int fd, QSocketNotifier::Type type)
{
    QEventLoop loop;
    bool ready = false;
    QSocketNotifier notifier(fd, type);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        // The notifier is level-triggered and the socket (or the lookup's eventfd) stays
        // ready: a loop that a handler runs on top of this one (a modal box) would be woken
        // by it on every pass until this loop gets to end.
        notifier.setEnabled(false);
        ready = true;
        loop.quit();
    });
    FLoop = &loop;
    loop.exec();
    FLoop = nullptr;
    return ready;
}

void EventLoopWait::Wake()
{
    if (FLoop)
        FLoop->quit();
}
