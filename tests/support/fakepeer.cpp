/*
 * Plays the receiving end of a connection on a thread of its own, one connection at a time:
 * accept, read the frame, store it, act by mode. The test's thread and this one meet at the mutex
 * around the stored frames, the atomic connection count and two eventfds, one to stop and one to
 * release. Each wait for a descriptor also watches the stop eventfd, so the destructor can end the
 * thread wherever it is blocked.
 */
#include "tests/support/fakepeer.h"

#include "protocol/frame.h"

#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void Signal(int fd)
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void Send(int fd, const QByteArray& bytes)
{
    [[maybe_unused]] ssize_t n = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
}

} // namespace

FakePeer::FakePeer(Mode mode, in_addr_t host) : FakePeer(mode, Binding{.host = host})
{
}

FakePeer::FakePeer(Mode mode, const char* ipv6) : FakePeer(mode, Binding{.ipv6 = ipv6})
{
}

FakePeer::FakePeer(Mode mode, const Binding& binding) : FMode(mode)
{
    FListen = BoundSocket(binding);
    FPort = LocalPort(FListen);
    FWake = ::eventfd(0, EFD_CLOEXEC);
    FRelease = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since Run() uses the listening socket and both eventfds at once.
    FThread = std::thread([this] { Run(); });
}

FakePeer::~FakePeer()
{
    // Wakes the thread before the join, which would otherwise wait forever; descriptors are closed
    // only after it, when no thread uses them.
    Signal(FWake);
    FThread.join();
    for (int fd : FOpen)
        ::close(fd);
    ::close(FListen);
    ::close(FWake);
    ::close(FRelease);
}

void FakePeer::Release()
{
    // The eventfd is never read, so it stays readable: one call also releases later connections.
    Signal(FRelease);
}

std::vector<QByteArray> FakePeer::Frames() const
{
    std::lock_guard g(FLock);
    return FFrames;
}

bool FakePeer::Wait(int fd)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {FWake, POLLIN, 0}};
    ::poll(p, 2, -1);
    return p[1].revents == 0;
}

QByteArray FakePeer::ReadExact(int fd, int k)
{
    QByteArray out;
    while (out.size() < k) {
        if (!Wait(fd))
            return {};
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, size_t(std::min<qsizetype>(sizeof buf, k - out.size())), 0);
        // A close or error before k bytes drops the partial piece.
        if (n <= 0)
            return {};
        out.append(buf, n);
    }
    return out;
}

// Reads length and content twice: "0005alice0002hi" is taken as 4, 5, 4 and 2 bytes. A malformed
// length ends the reading, as no one can tell where the next piece starts.
QByteArray FakePeer::ReadFrame(int fd)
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

void FakePeer::Run()
{
    for (;;) {
        if (!Wait(FListen))
            return;
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the frame is read, so Connections() can be ahead of Frames().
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
            // Lingering for zero seconds makes the close below send a reset.
            const linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            break;
        }
        case Mode::Silent:
            // Left open until the destructor closes it after the join.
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
