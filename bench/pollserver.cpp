/*
 * Serves framed messages from one background thread that polls a stop event, the listening socket
 * and the open connections. Run accepts connections and hands readable ones to Advance, which
 * keeps each connection's place in its frame between calls and answers when the frame is complete.
 * The destructor wakes the thread through the event and joins it.
 */
#include "pollserver.h"

#include "frame.h"
#include "loopback.h"

#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

struct PollServer::Conn {
    int fd;
    QByteArray in;
    int need = 4;
    int field = 0; // 0 name length, 1 name, 2 text length, 3 text, 4 waiting for close
};

PollServer::PollServer()
{
    // Run uses these descriptors, so the thread starts last.
    FListen = BoundSocket({.backlog = SOMAXCONN, .reuseAddress = true, .nonBlocking = true});
    FPort = LocalPort(FListen);
    FStop = ::eventfd(0, EFD_CLOEXEC);
    FThread = std::thread([this] { Run(); });
}

PollServer::~PollServer()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(FStop, &one, sizeof one);
    // The descriptors are closed only after the join, since Run may be polling them until then.
    FThread.join();
    ::close(FListen);
    ::close(FStop);
}

// Feeds what has arrived; false when the connection is to go.
bool PollServer::Advance(Conn& c)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN;
        if (c.field == 4)
            continue; // bytes after the frame are dropped
        c.in.append(buf, n);
        // One recv may bring several fields. A text length of 5 sets need to 5 and field to 3; a
        // text length of 0 goes from field 2 straight to 4, and the reply leaves at once.
        while (c.field < 4 && c.in.size() >= c.need) {
            const QByteArray part = c.in.left(c.need);
            c.in.remove(0, c.need);
            if (c.field == 0 || c.field == 2) {
                const auto k = frame::ParseLengthField(part);
                if (!k)
                    return false;
                c.need = *k > 0 ? *k : 0;
                c.field += *k > 0 ? 1 : 2;
            } else {
                c.need = 4;
                ++c.field;
            }
            if (c.field == 4) {
                // Counted before the reply leaves: a client that has its reply may end, and the
                // run's last check of the count must then see this message served.
                ++FServed;
                [[maybe_unused]] ssize_t w = ::send(c.fd, frame::Reply().constData(), 16, MSG_NOSIGNAL);
            }
        }
    }
}

void PollServer::Run()
{
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        // Slots 0 and 1 are fixed, so connection i is at fds[i + 2]. New connections are therefore
        // added only after the loop over conns.
        fds.push_back({FStop, POLLIN, 0});
        fds.push_back({FListen, POLLIN, 0});
        for (const Conn& c : conns)
            fds.push_back({c.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), -1);
        if (fds[0].revents)
            break;
        std::vector<Conn> next;
        for (size_t i = 0; i < conns.size(); ++i) {
            if (fds[i + 2].revents && !Advance(conns[i])) {
                ::close(conns[i].fd);
                continue;
            }
            next.push_back(std::move(conns[i]));
        }
        conns.swap(next);
        if (fds[1].revents) {
            // The listening socket is non-blocking, so this takes what is waiting and ends when
            // accept4 fails.
            for (;;) {
                const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                const linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                conns.push_back({fd, {}, 4, 0});
            }
        }
    }
    for (const Conn& c : conns)
        ::close(c.fd);
}
