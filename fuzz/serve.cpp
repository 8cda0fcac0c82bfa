// One connection served by a TNMMSGServ, through a real loopback socket. The input is
//
//     byte 0          how the peer ends: 0 shuts its sending side and reads until the listener
//                     closes, 1 closes, 2 resets (SO_LINGER 0); other values wrap around
//     byte 1          the number k of piece sizes that follow (modulo 32)
//     k bytes         the sizes of the first k pieces, 1 to 256 bytes each
//     the rest        the bytes to send: piece by piece (TCP_NODELAY, one segment each), what
//                     is left over in one last piece
//
// The outcome is foretold by a model of the listener's serve steps, which reads the length
// fields with the grammar of grammar.h: exact reads of four-byte fields and of the counts
// they give; an orderly end before a field is whole leaves it empty, and so malformed; an
// orderly end in the name leaves the text's field empty; an orderly end in the text leaves
// an empty text, which is still replied to and delivered. Then:
// - an orderly end (shut or closed): a reply and one event exactly when the model delivers,
//   with the name and the text the model read (the reply is seen only by a peer that shuts
//   its sending side: one that closes has gone);
// - a reset: no event, unless the whole frame was sent before it. Then the kernel's timing
//   decides whether the listener wrote its reply before the reset arrived, and with it
//   whether the event comes; if it comes, it carries the frame's name and text.
// Always: nothing crashes or hangs, no other event comes, and afterwards the connection copy
// is released and the worker thread is gone.

#include "fuzz/check.h"
#include "fuzz/grammar.h"
#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "tests/support/countingserv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Longer inputs add nothing but time: the interesting counts are small, and a count larger
// than the bytes sent leaves the listener waiting until the peer's end.
constexpr size_t LongestInput = 4096;
constexpr int MaxPieceSizes = 32;
// Generous, for the sanitizer builds; an input takes a millisecond or so.
constexpr int BoundMs = 20000;

enum class End { Shut, Close, Reset };

const char* Name(End end)
{
    return end == End::Shut ? "shut" : end == End::Close ? "close" : "reset";
}

// ---- the model --------------------------------------------------------------------------------

struct Expectation {
    bool delivered = false; // on an orderly end: a reply and one event
    bool wholeFrame = false; // every byte of the frame was sent, so a reset may come too late
    QByteArray from;
    QByteArray msg;
};

Expectation Foretell(const QByteArray& sent)
{
    Expectation e;
    qsizetype at = 0;
    // A field whose four bytes did not all arrive reads as empty: malformed.
    auto field = [&]() -> std::optional<int> {
        if (sent.size() - at < frame::LengthFieldBytes)
            return std::nullopt;
        const QByteArray bytes = sent.mid(at, frame::LengthFieldBytes);
        at += frame::LengthFieldBytes;
        return grammar::LengthField(bytes);
    };
    // nullopt when the count did not all arrive (the read then yields the empty text).
    auto counted = [&](int count) -> std::optional<QByteArray> {
        if (count <= 0)
            return QByteArray();
        if (sent.size() - at < count)
            return std::nullopt;
        const QByteArray bytes = sent.mid(at, count);
        at += count;
        return bytes;
    };

    const std::optional<int> n = field();
    if (!n)
        return e;
    const std::optional<QByteArray> from = counted(*n);
    if (!from)
        return e; // the text's field then reads as empty
    const std::optional<int> m = field();
    if (!m)
        return e;
    const std::optional<QByteArray> msg = counted(*m);
    e.delivered = true;
    e.from = *from;
    e.wholeFrame = msg.has_value();
    e.msg = msg.value_or(QByteArray());
    return e;
}

// ---- the listener -----------------------------------------------------------------------------

struct Message {
    TComponent* sender;
    QByteArray from;
    QByteArray msg;
};

struct Listener {
    CountingServ* serv = nullptr;
    int port = 0;
    int contacts = 0;
    std::vector<Message> messages;
};

Listener& TheListener()
{
    // Made once for the process and never destroyed: a fuzzer's process ends without asking.
    static Listener* listener = [] {
        static int argc = 1;
        static char name[] = "fuzz_serve";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        auto* l = new Listener;
        l->serv = MakeListener<CountingServ>().release();
        l->serv->Port = 0;
        l->serv->OnMSG = [l](TComponent* sender, const QByteArray& from, const QByteArray& msg) {
            l->messages.push_back({sender, from, msg});
        };
        l->serv->OnClientContact = [l](TComponent*) { ++l->contacts; };
        l->serv->Loaded();
        l->port = l->serv->LocalPort();
        FUZZ_CHECK(l->port > 0, "the listener does not listen");
        return l;
    }();
    return *listener;
}

int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// Runs the event loop until done() holds or BoundMs have passed; whether it holds. While
// pending() holds, an event is sure to come (the accept step, a worker's hand-over), so the
// loop sleeps until it does; otherwise it only looks for work without sleeping.
bool RunUntil(const std::function<bool()>& done, const std::function<bool()>& pending)
{
    QElapsedTimer clock;
    clock.start();
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(BoundMs);
    while (!done()) {
        if (clock.hasExpired(BoundMs))
            return false;
        if (pending()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            QCoreApplication::processEvents();
            sched_yield();
        }
    }
    return true;
}

// ---- the peer ---------------------------------------------------------------------------------

class Peer {
public:
    explicit Peer(int port)
    {
        FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FUZZ_CHECK(FSocket >= 0, "no socket: errno %d", errno);
        const int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(static_cast<uint16_t>(port));
        const int connected = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        FUZZ_CHECK(connected == 0, "cannot connect to the listener: errno %d", errno);
    }
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // False once the listener has ended the connection under the peer's feet; that is no
    // fault: a malformed field ends it at once.
    bool Send(const char* bytes, size_t count)
    {
        while (count > 0) {
            const ssize_t n = ::send(FSocket, bytes, count, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes += n;
            count -= size_t(n);
        }
        return true;
    }

    // Shuts the sending side, then reads until the listener ends the connection, with a bound;
    // nullopt when it does not end it.
    std::optional<QByteArray> ShutAndRead()
    {
        ::shutdown(FSocket, SHUT_WR);
        QByteArray received;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = BoundMs - int(clock.elapsed());
            if (left <= 0)
                return std::nullopt;
            pollfd p{FSocket, POLLIN, 0};
            if (::poll(&p, 1, left) < 0 && errno != EINTR)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                received.append(buffer, n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return received; // closed, or reset: what had arrived before stays read
        }
    }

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

private:
    int FSocket = -1;
};

QByteArray Printable(const QByteArray& bytes)
{
    return bytes.left(120).toPercentEncoding(" +-$", "");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > LongestInput)
        return -1; // not kept in the corpus
    Listener& l = TheListener();

    // The input: the end, the piece sizes, the bytes.
    size_t at = 0;
    const End end = size > at ? End(data[at++] % 3) : End::Shut;
    const int sizes = size > at ? data[at++] % MaxPieceSizes : 0;
    std::vector<size_t> pieces;
    for (int i = 0; i < sizes && at < size; ++i)
        pieces.push_back(size_t(data[at++]) + 1);
    const QByteArray sent(reinterpret_cast<const char*>(data) + at, qsizetype(size - at));
    const Expectation expected = Foretell(sent);

    const int threads = ThreadCount();
    l.contacts = 0;
    l.messages.clear();

    std::optional<QByteArray> reply;
    {
        Peer peer(l.port);
        // The worker is running before the first byte goes, so that the pieces can reach it
        // one by one.
        const bool accepted = RunUntil([&] { return l.contacts == 1; }, [] { return true; });
        FUZZ_CHECK(accepted, "the listener does not accept the connection");

        size_t offset = 0;
        bool open = true;
        for (size_t piece : pieces) {
            if (!open || offset >= size_t(sent.size()))
                break;
            const size_t count = std::min(piece, size_t(sent.size()) - offset);
            open = peer.Send(sent.constData() + offset, count);
            offset += count;
        }
        if (open && offset < size_t(sent.size()))
            peer.Send(sent.constData() + offset, size_t(sent.size()) - offset);

        if (end == End::Shut) {
            reply = peer.ShutAndRead();
            FUZZ_CHECK(reply.has_value(), "the listener does not end the connection after the peer's shut");
        } else if (end == End::Close) {
            peer.Close();
        } else {
            peer.Reset();
        }
    }

    // Everything released: the copy, its place in the connection list, its worker. The worker's
    // last act is a notice to this thread, which comes after the first two.
    const bool released = RunUntil(
        [&] {
            return l.serv->ConnectionCount() == 0 && CountingServ::Alive == 0 && l.serv->WorkerCount() == 0
                && ThreadCount() == threads;
        },
        [&] { return l.serv->ConnectionCount() > 0 || CountingServ::Alive > 0 || l.serv->WorkerCount() > 0; });
    FUZZ_CHECK(released, "not released after the peer's %s: %d connections, %d copies, %d workers, %d threads (%d before)",
               Name(end), int(l.serv->ConnectionCount()), CountingServ::Alive.load(), int(l.serv->WorkerCount()),
               ThreadCount(), threads);
    // The worker's notice was queued before its thread ended: this runs it, and every event
    // queued before it.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    const QByteArray shown = Printable(sent);
    if (end == End::Reset) {
        if (expected.wholeFrame)
            FUZZ_CHECK(l.messages.size() <= 1, "%d events after a reset, for \"%s\"", int(l.messages.size()),
                       shown.constData());
        else
            FUZZ_CHECK(l.messages.empty(), "an event after a reset in an unfinished frame \"%s\"", shown.constData());
    } else {
        FUZZ_CHECK(l.messages.size() == (expected.delivered ? 1u : 0u), "%d events after the peer's %s, %s expected, for \"%s\"",
                   int(l.messages.size()), Name(end), expected.delivered ? "one" : "none", shown.constData());
    }
    if (!l.messages.empty()) {
        const Message& m = l.messages.front();
        FUZZ_CHECK(m.from == expected.from && m.msg == expected.msg,
                   "delivered \"%s\" > \"%s\", expected \"%s\" > \"%s\", for \"%s\"", Printable(m.from).constData(),
                   Printable(m.msg).constData(), Printable(expected.from).constData(),
                   Printable(expected.msg).constData(), shown.constData());
        FUZZ_CHECK(m.sender != l.serv, "the event's Sender is the listener, not its connection copy");
    }
    if (reply) {
        const QByteArray want = expected.delivered ? frame::Reply() : QByteArray();
        FUZZ_CHECK(*reply == want, "the peer received \"%s\", expected \"%s\", for \"%s\"", Printable(*reply).constData(),
                   want.constData(), shown.constData());
    }
    l.messages.clear();
    return 0;
}
