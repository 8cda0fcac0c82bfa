/*
 * Wraps one connected socket whose sends block, except in SendWithoutWaiting, and whose reads
 * never do. Received() and Ended() both go through Poll(), which gathers bytes and records the
 * first end it sees. That record and the bytes outlast Close(), so a test can still look at them
 * afterwards.
 */
#include "tests/support/loopbackclient.h"

#include "tests/support/loopback.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackClient::LoopbackClient(int port, in_addr_t address)
    // Every send goes out as its own segment, so split frames arrive split.
    : FSocket(Connect(port, Nagle::Off, address)), FConnected(FSocket >= 0)
{
}

LoopbackClient::LoopbackClient(const char* address, int port)
    : FSocket(Connect(address, port, Nagle::Off)), FConnected(FSocket >= 0)
{
}

bool LoopbackClient::MoveAbove(int lowest)
{
    if (FSocket < 0)
        return false;
    // Gives the lowest free number from lowest up; the old descriptor is closed only once the copy
    // exists, so a failure leaves the client usable.
    const int moved = ::fcntl(FSocket, F_DUPFD_CLOEXEC, lowest);
    if (moved < 0)
        return false;
    ::close(FSocket);
    FSocket = moved;
    return true;
}

int LoopbackClient::LocalPort() const
{
    // The leading colons pick the free function, which this method's name would otherwise hide.
    return ::LocalPort(FSocket);
}

bool LoopbackClient::Send(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(FSocket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        // A signal before any byte went is no failure, so the send is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool LoopbackClient::SendWithoutWaiting(const QByteArray& bytes, qsizetype& sent)
{
    while (sent < bytes.size()) {
        const ssize_t n = ::send(FSocket, bytes.constData() + sent, size_t(bytes.size() - sent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full buffer ends up here too. sent keeps its count, so the caller can pass it again to
        // go on from there.
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool LoopbackClient::SendByteByByte(const QByteArray& bytes)
{
    for (char c : bytes)
        if (!Send(QByteArray(1, c)))
            return false;
    return true;
}

void LoopbackClient::ShutdownWrite()
{
    ::shutdown(FSocket, SHUT_WR);
}

void LoopbackClient::Reset()
{
    // Zero linger time turns the close into a reset and drops unsent data.
    const linger l{1, 0};
    ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

void LoopbackClient::Close()
{
    if (FSocket >= 0)
        ::close(FSocket);
    // Makes a second Close(), such as the destructor's, do nothing.
    FSocket = -1;
}

bool LoopbackClient::WaitReadable(int ms) const
{
    pollfd p{FSocket, POLLIN, 0};
    // An end of the connection counts as readable as well; without a socket the wait runs its full
    // time and gives false.
    return ::poll(&p, 1, ms) == 1;
}

void LoopbackClient::Poll()
{
    // Drains until nothing is left or the end is seen, so bytes sent before an orderly close are
    // kept before the end is noted.
    while (FSocket >= 0 && FEnd == End::Open) {
        char buffer[16384];
        const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            FReceived.append(buffer, n);
        else if (n == 0)
            FEnd = End::Closed;
        else if (errno == ECONNRESET || errno == EPIPE)
            FEnd = End::Reset;
        else if (errno != EINTR)
            return;
    }
}
