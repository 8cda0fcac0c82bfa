#pragma once
// TCP sockets for tests and benchmarks: listening ones on a port of their own, connections,
// and one blocking exchange as a sender makes it. Every socket is made close-on-exec. IPv4
// unless an IPv6 address is given.

#include <QByteArrayList>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Where a socket is bound, and how.
struct Binding {
    in_addr_t host = htonl(INADDR_LOOPBACK); // in network order; htonl(INADDR_ANY) for all
    // An IPv6 address ("::1", "::" for all, "fe80::1%eth0") in place of host: an IPv6 socket,
    // for IPv6 alone.
    const char* ipv6 = nullptr;
    int port = 0;                            // 0: a free port
    int backlog = 16;                        // negative: bound, not listening
    bool reuseAddress = false;               // SO_REUSEADDR, which the listener sets too
    bool nonBlocking = false;
};

// A TCP socket bound (and listening) as binding says, with its address in *address when
// given; -1 when it cannot be bound or cannot listen, with errno telling why.
//     const int fd = BoundSocket({.backlog = 8, .reuseAddress = true});
int BoundSocket(const Binding& binding = {}, sockaddr_in* address = nullptr);

// The port a socket is bound to; 0 when it is not bound.
int LocalPort(int fd);

// Whether small sends wait to be joined into one segment (TCP_NODELAY when off).
enum class Nagle { On, Off };

// A blocking connection to host:port, or -1 when it could not be made.
int Connect(int port, Nagle nagle = Nagle::On, in_addr_t host = htonl(INADDR_LOOPBACK));
// The same to address:port, either family ("10.213.0.1", "::1", "fe80::1%eth0").
int Connect(const char* address, int port, Nagle nagle = Nagle::On);

// address:port as a socket address of its family; family 0 when address is neither.
sockaddr_storage SocketAddressOf(const char* address, int port);

// One exchange on loopback as a sender makes it, all blocking: connect, each piece with a
// send of its own, the 16 bytes of the reply, close. True when the whole reply came.
bool Exchange(int port, const QByteArrayList& pieces, Nagle nagle = Nagle::On);
