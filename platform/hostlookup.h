#pragma once
// An asynchronous host-name lookup: the name's first IPv4 address, or, when it has none, its
// first IPv6 address. The resolver runs on a helper thread of its own, which asks for both
// families one after the other;
// the answer is signalled on a descriptor, so the thread that waits for it can watch it with
// a QSocketNotifier. Whoever gives up on a lookup simply drops it: the helper thread keeps the
// shared state alive until it is done, and nothing of it reaches a waiter that has left.

#include <QByteArray>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

class HostLookup {
public:
    // Starts looking up name; throws nothing (a failure to start counts as a failed lookup).
    explicit HostLookup(const QByteArray& name);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Readable once the answer is there.
    int Descriptor() const;
    // Whether the answer is there; then Ok() and Address() tell it.
    bool Done() const;
    bool Ok() const;
    // An IPv4 or IPv6 address, the port not set.
    sockaddr_storage Address() const;

    struct State;

private:
    std::shared_ptr<State> FState;
};

// The address of a dotted IPv4 text as inet_addr() takes it, in network byte order, or
// INADDR_NONE when the text is not one.
in_addr_t DottedAddress(const QByteArray& host);
