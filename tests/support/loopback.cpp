/*
 * Makes the blocking and listening TCP sockets that the test peers and clients are built on.
 * Addresses of both families are first turned into a sockaddr_storage, so binding and connecting
 * each have one path whatever the family. Functions that return a descriptor hand it to the caller
 * to close, and close it themselves when a later step fails.
 */
#include "tests/support/loopback.h"

#include "platform/socketaddress.h"

#include <cerrno>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int BoundSocket(const Binding& binding, sockaddr_in* address)
{
    const sockaddr_storage local = binding.ipv6 ? SocketAddressOf(binding.ipv6, binding.port)
                                                : IPv4Address(binding.host, binding.port);
    const int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | (binding.nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    if (binding.reuseAddress) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    // Set before bind, where it takes effect: "::" then leaves the IPv4 side of the port free.
    if (binding.ipv6) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    sockaddr_storage a = local;
    socklen_t length = sizeof a;
    // With port 0 the kernel picks the port during bind, so the address is read back afterwards.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), AddressLength(local)) != 0
        || (binding.backlog >= 0 && ::listen(fd, binding.backlog) != 0)
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        // close() may overwrite errno, which the caller reads for the reason.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // For an IPv6 socket *address is left as it was.
    if (address && a.ss_family == AF_INET)
        *address = reinterpret_cast<const sockaddr_in&>(a);
    return fd;
}

sockaddr_storage SocketAddressOf(const char* address, int port)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address, &v4) == 1)
        return IPv4Address(v4.s_addr, port);
    std::optional<sockaddr_in6> v6 = IPv6Literal(address);
    // Family 0 makes socket() fail later, so Connect() returns -1 for such text.
    if (!v6)
        return {};
    v6->sin6_port = htons(uint16_t(port));
    return IPv6Address(*v6);
}

int LocalPort(int fd)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return 0;
    return AddressPort(a);
}

namespace {

int ConnectTo(const sockaddr_storage& peer, Nagle nagle)
{
    const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (nagle == Nagle::Off) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), AddressLength(peer)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int Connect(int port, Nagle nagle, in_addr_t host)
{
    return ConnectTo(IPv4Address(host, port), nagle);
}

int Connect(const char* address, int port, Nagle nagle)
{
    return ConnectTo(SocketAddressOf(address, port), nagle);
}

bool Exchange(int port, const QByteArrayList& pieces, Nagle nagle)
{
    const int fd = Connect(port, nagle);
    bool ok = fd >= 0;
    // Once ok is false the remaining pieces are skipped; a send that takes just part of a piece
    // counts as failure.
    for (const QByteArray& piece : pieces)
        ok = ok && ::send(fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL) == piece.size();
    char reply[16];
    int got = 0;
    // The reply may come in parts: after 10 bytes the next call asks for 6. A close before the
    // 16th byte gives false.
    while (ok && got < int(sizeof reply)) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - size_t(got), 0);
        ok = n > 0;
        got += ok ? int(n) : 0;
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}
