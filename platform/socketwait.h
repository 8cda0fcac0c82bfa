#pragma once
// SocketWait: how a socket component waits for a descriptor, chosen once when the component is
// made; and EventLoopWait, the wait on the user-interface thread. A listener's connection copy
// has a wait of its own, in poll() on its worker (generalserver.cpp).

#include <QSocketNotifier>

class QEventLoop;

// How a socket component waits until a descriptor is ready, and how that wait is ended before
// then. One is chosen for the component when it is made, for the thread that it waits on.
class SocketWait {
public:
    virtual ~SocketWait() = default;
    // Waits until fd is ready for type, or until Wake ends the wait; whether it ended with fd
    // ready (false: woken, or ended by the application's quitting).
    virtual bool Wait(int fd, QSocketNotifier::Type type) = 0;
    // Ends the wait in progress, if there is one.
    virtual void Wake() = 0;
};

// The wait on the user-interface thread: a local event loop, ended by a QSocketNotifier on the
// descriptor or by Wake (the TimeOut timer, the exact read's limit, a cancel), so the window
// goes on meanwhile and the wait costs nothing. Wake is called on that thread only.
class EventLoopWait final : public SocketWait {
public:
    bool Wait(int fd, QSocketNotifier::Type type) override;
    void Wake() override;

private:
    QEventLoop* FLoop = nullptr;
};
