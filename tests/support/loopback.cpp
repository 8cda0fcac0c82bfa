#include "loopback.h"

#include <cerrno>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int BoundSocket(const Binding& binding, sockaddr_in* address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (binding.nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    if (binding.reuseAddress) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = binding.host;
    a.sin_port = htons(uint16_t(binding.port));
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || (binding.backlog >= 0 && ::listen(fd, binding.backlog) != 0)
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    if (address)
        *address = a;
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
        return 0;
    return ntohs(a.sin_port);
}

int Connect(int port, Nagle nagle, in_addr_t host)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (nagle == Nagle::Off) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = host;
    peer.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool Exchange(int port, const QByteArrayList& pieces, Nagle nagle)
{
    const int fd = Connect(port, nagle);
    bool ok = fd >= 0;
    for (const QByteArray& piece : pieces)
        ok = ok && ::send(fd, piece.constData(), size_t(piece.size()), MSG_NOSIGNAL) == piece.size();
    char reply[16];
    int got = 0;
    while (ok && got < int(sizeof reply)) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - size_t(got), 0);
        ok = n > 0;
        got += ok ? int(n) : 0;
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}
