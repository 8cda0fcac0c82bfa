#pragma once
// A raw TCP client on loopback for tests of the listening side. It sends on the test's
// thread (blocking; loopback takes small writes at once) and reads only what has arrived,
// so a test waits for the listener with QTRY_* while the event loop runs the accept step.

#include <QByteArray>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

class LoopbackClient {
public:
    enum class End { Open, Closed, Reset };

    explicit LoopbackClient(int port, in_addr_t address = htonl(INADDR_LOOPBACK))
    {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Every send goes out as its own segment, so split frames arrive split.
        const int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = address;
        peer.sin_port = htons(static_cast<uint16_t>(port));
        FConnected = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
    }
    ~LoopbackClient() { Close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return FConnected; }
    int Descriptor() const { return FSocket; }
    int LocalPort() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    bool Send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(FSocket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    // Sends what the socket takes now, without waiting, from bytes[sent] on; true once all of
    // bytes have gone. For more bytes than the peer's buffers hold before it reads them.
    bool SendWithoutWaiting(const QByteArray& bytes, qsizetype& sent)
    {
        while (sent < bytes.size()) {
            const ssize_t n = ::send(FSocket, bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    bool SendByteByByte(const QByteArray& bytes)
    {
        for (char c : bytes)
            if (!Send(QByteArray(1, c)))
                return false;
        return true;
    }

    // An orderly close of the sending direction; the reply can still be read.
    void ShutdownWrite() { ::shutdown(FSocket, SHUT_WR); }
    // Closes with a reset instead of an orderly close.
    void Reset()
    {
        const linger l{1, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close()
    {
        if (FSocket >= 0)
            ::close(FSocket);
        FSocket = -1;
    }

    // What has arrived so far, read without waiting.
    const QByteArray& Received()
    {
        Poll();
        return FReceived;
    }
    // How the connection has ended so far, looked at without waiting.
    End Ended()
    {
        Poll();
        return FEnd;
    }
    bool HasEnded() { return Ended() != End::Open; }

    // Waits up to ms for bytes to be readable (a bounded wait on the test's own socket).
    bool WaitReadable(int ms) const
    {
        pollfd p{FSocket, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

private:
    void Poll()
    {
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

    int FSocket = -1;
    bool FConnected = false;
    QByteArray FReceived;
    End FEnd = End::Open;
};
