#pragma once
// A loopback listener for tests of the sending side. It runs on a thread of its own (the
// sender waits on the test's thread), reads each connection's frame with the receiving
// side's parser and then answers as its mode says.

#include "frame.h"

#include <QByteArray>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A TCP socket bound to a free port of a loopback address (127.0.0.1 unless told); listening
// with backlog unless that is negative. Gives the socket, and the address in *address.
inline int LoopbackSocket(int backlog, sockaddr_in* address, in_addr_t host = htonl(INADDR_LOOPBACK))
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = host;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (backlog >= 0)
        ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *address = a;
    return fd;
}

class FakePeer {
public:
    enum class Mode {
        Reply,      // "OK" and 14 spaces
        OtherReply, // 16 other bytes
        Close,      // orderly close without a reply
        Reset,      // reset instead of a reply
        Silent,     // keeps the connection open and never replies
        OnRelease,  // replies once Release() is called
    };

    explicit FakePeer(Mode mode, in_addr_t host = htonl(INADDR_LOOPBACK)) : FMode(mode)
    {
        sockaddr_in a{};
        FListen = LoopbackSocket(16, &a, host);
        FPort = ntohs(a.sin_port);
        FWake = ::eventfd(0, EFD_CLOEXEC);
        FRelease = ::eventfd(0, EFD_CLOEXEC);
        FThread = std::thread([this] { Run(); });
    }

    ~FakePeer()
    {
        Signal(FWake);
        FThread.join();
        for (int fd : FOpen)
            ::close(fd);
        ::close(FListen);
        ::close(FWake);
        ::close(FRelease);
    }

    int Port() const { return FPort; }
    void Release() { Signal(FRelease); }

    // The frames received so far, one per connection, whole as they came.
    std::vector<QByteArray> Frames() const
    {
        std::lock_guard g(FLock);
        return FFrames;
    }
    int Connections() const { return FConnections.load(); }

    static QByteArray OtherReply() { return QByteArrayLiteral("NOPE, NOT OK 123"); }

private:
    static void Signal(int fd)
    {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }

    // Waits for fd to be readable; false when the peer is being stopped.
    bool Wait(int fd)
    {
        pollfd p[2] = {{fd, POLLIN, 0}, {FWake, POLLIN, 0}};
        ::poll(p, 2, -1);
        return p[1].revents == 0;
    }

    QByteArray ReadExact(int fd, int k)
    {
        QByteArray out;
        while (out.size() < k) {
            if (!Wait(fd))
                return {};
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, size_t(std::min<qsizetype>(sizeof buf, k - out.size())), 0);
            if (n <= 0)
                return {};
            out.append(buf, n);
        }
        return out;
    }

    QByteArray ReadFrame(int fd)
    {
        QByteArray whole;
        for (int field = 0; field < 2; ++field) {
            const QByteArray length = ReadExact(fd, 4);
            whole += length;
            const auto n = frame::ParseLengthField(length);
            if (!n)
                return whole;
            if (*n > 0)
                whole += ReadExact(fd, *n);
        }
        return whole;
    }

    void Run()
    {
        for (;;) {
            if (!Wait(FListen))
                return;
            const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++FConnections;
            const QByteArray f = ReadFrame(fd);
            {
                std::lock_guard g(FLock);
                FFrames.push_back(f);
            }
            switch (FMode) {
            case Mode::Reply:
                Send(fd, frame::Reply());
                break;
            case Mode::OtherReply:
                Send(fd, OtherReply());
                break;
            case Mode::Close:
                break;
            case Mode::Reset: {
                const linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                break;
            }
            case Mode::Silent:
                FOpen.push_back(fd);
                continue;
            case Mode::OnRelease:
                if (!Wait(FRelease))
                    return (void)::close(fd);
                Send(fd, frame::Reply());
                break;
            }
            // Wait for the sender's close (or its reset) before closing our side, unless we
            // are to close or reset first.
            if (FMode != Mode::Close && FMode != Mode::Reset) {
                char b;
                if (Wait(fd))
                    [[maybe_unused]] ssize_t n = ::recv(fd, &b, 1, 0);
            }
            ::close(fd);
        }
    }

    static void Send(int fd, const QByteArray& bytes)
    {
        [[maybe_unused]] ssize_t n = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }

    Mode FMode;
    int FListen = -1;
    int FPort = 0;
    int FWake = -1;
    int FRelease = -1;
    std::thread FThread;
    std::vector<int> FOpen;
    mutable std::mutex FLock;
    std::vector<QByteArray> FFrames;
    std::atomic<int> FConnections{0};
};
