// The message listener against raw loopback peers: the reply and the event, every form of
// length field, peers that stop, close or reset at each point, several peers at once, a
// failing handler, shut-down with connections open, status texts and the listening port.

#include "NMMSG.h"
#include "countingserv.h"
#include "descriptorlimit.h"
#include "descriptors.h"
#include "exceptions.h"
#include "frame.h"
#include "frames.h"
#include "lengthfields.h"
#include "loopback.h"
#include "loopbackclient.h"
#include "ownnamespaces.h"
#include "pidscgroup.h"
#include "programport.h"
#include "socketaddress.h"
#include "taskbudget.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QDir>
#include <QLoggingCategory>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <stdexcept>
#include <thread>
#include <vector>

// Allocations can be made to fail, one at a time, on the thread that asks for it.
namespace {
// How many more allocations of this thread succeed before one fails; -1: none fails.
thread_local long gAllocationsBeforeFailure = -1;
thread_local bool gAllocationFailed = false;
} // namespace

void* operator new(std::size_t size)
{
    if (gAllocationsBeforeFailure >= 0 && gAllocationsBeforeFailure-- == 0) {
        gAllocationFailed = true;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return ::operator new(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

constexpr int Bound = 15000; // ms; generous for the sanitizer builds

int ThreadCount()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

struct Message {
    TComponent* sender;
    QByteArray from;
    QByteArray msg;
    bool onUiThread;
};

// A TNMMSGServ listening on a free port, recording everything it raises.
struct Harness {
    explicit Harness(int reportLevel = 0, int port = 0)
    {
        serv = MakeListener<CountingServ>();
        serv->Port = port;
        serv->ReportLevel = reportLevel;
        serv->OnStatus = [this](TComponent* sender, const QByteArray& status) {
            statusSenders.push_back(sender);
            statuses.push_back(status);
        };
        serv->OnMSG = [this](TComponent* sender, const QByteArray& from, const QByteArray& msg) {
            messages.push_back({sender, from, msg, QThread::currentThread() == qApp->thread()});
            if (onMessage)
                onMessage(sender);
        };
        serv->OnDisconnect = [this](TComponent* sender) {
            disconnects.push_back(sender);
            disconnectsOnUiThread = disconnectsOnUiThread && QThread::currentThread() == qApp->thread();
        };
        serv->OnClientContact = [this](TComponent* sender) {
            ++contacts;
            contactSender = sender;
        };
        serv->Loaded();
    }
    int Port() const { return serv->LocalPort(); }

    ListenerHandle<CountingServ> serv;
    std::vector<Message> messages;
    std::vector<QByteArray> statuses;
    std::vector<TComponent*> statusSenders;
    std::vector<TComponent*> disconnects;
    bool disconnectsOnUiThread = true;
    int contacts = 0;
    TComponent* contactSender = nullptr;
    std::function<void(TComponent*)> onMessage;
};

// Holds the end of the first worker thread that takes it, after the worker's last act, until
// released: a thread-local object's destructor runs as the thread ends.
class HeldThreadEnd {
public:
    static void Arm()
    {
        std::lock_guard lock(Lock());
        State() = {};
    }
    static void Release()
    {
        std::lock_guard lock(Lock());
        State().released = true;
        Released().notify_all();
    }
    // Whether the thread waited in vain: nothing released it within the bound.
    static bool TimedOut()
    {
        std::lock_guard lock(Lock());
        return State().timedOut;
    }
    // On a worker: the first one to come holds its end.
    static void TakeOnThisThread()
    {
        std::lock_guard lock(Lock());
        if (State().taken)
            return;
        State().taken = true;
        thread_local HeldThreadEnd held;
        held.FHolds = true;
    }
    ~HeldThreadEnd()
    {
        if (!FHolds)
            return;
        std::unique_lock lock(Lock());
        State().timedOut = !Released().wait_for(lock, std::chrono::milliseconds(Bound / 3),
                                                [] { return State().released; });
    }

private:
    struct Shared {
        bool taken = false, released = false, timedOut = false;
    };
    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }
    static std::condition_variable& Released()
    {
        static std::condition_variable released;
        return released;
    }
    static Shared& State()
    {
        static Shared state;
        return state;
    }
    bool FHolds = false;
};

// A listener whose first worker to end holds its thread's end (HeldThreadEnd).
class EndHoldingServ : public CountingServ {
public:
    using CountingServ::CountingServ;

protected:
    std::shared_ptr<TNMGeneralServer> MakeConnectionCopy() override
    {
        return NewConnectionCopy<EndHoldingServ>();
    }
    void ServeConnection() override
    {
        TNMMSGServ::ServeConnection();
        HeldThreadEnd::TakeOnThisThread();
    }
};

// A listener whose serve reads a four-byte name and hands it over, recording the order in which
// serves reach the hand-over: the record and the hand-over are one step under a lock of its own.
class HandOverRecorder : public TNMGeneralServer {
public:
    using TNMGeneralServer::TNMGeneralServer;
    // The names in the order their serves handed them over, and (on the listener) in the order
    // they were delivered on the user-interface thread.
    static inline std::mutex Lock;
    static inline std::vector<QByteArray> HandedOver;
    std::vector<QByteArray> Delivered;

protected:
    ~HandOverRecorder() override = default;
    std::shared_ptr<TNMGeneralServer> MakeConnectionCopy() override
    {
        return NewConnectionCopy<HandOverRecorder>();
    }
    void ServeConnection() override
    {
        const QByteArray name = ReadExact(4);
        if (name.size() != 4)
            return;
        {
            std::lock_guard lock(Lock);
            HandedOver.push_back(name);
            RaiseOnUiThread([name](TNMGeneralServer& listener, TNMGeneralServer&) {
                static_cast<HandOverRecorder&>(listener).Delivered.push_back(name);
            });
        }
        WaitForClose();
    }
};

// A listener whose workers wait for their peer's close, or a cancel, and read nothing else.
class CloseWaitingServ : public TNMGeneralServer {
public:
    using TNMGeneralServer::TNMGeneralServer;

protected:
    ~CloseWaitingServ() override = default;
    std::shared_ptr<TNMGeneralServer> MakeConnectionCopy() override
    {
        return NewConnectionCopy<CloseWaitingServ>();
    }
    void ServeConnection() override { WaitForClose(); }
};

// Bystanders: on a thread of their own, they take every descriptor number below a line that
// comes free while they run, each for a local datagram socket that nothing else knows of. Such
// a socket shows nothing to poll() until it is shut down, so one that does was reached by a
// shutdown() meant for a socket closed before it.
class Bystanders {
public:
    // Returns once the thread is under way.
    explicit Bystanders(int line) : FLine(line), FThread([this] { Run(); }) { FRunning.wait(false); }
    ~Bystanders()
    {
        Stop();
        for (int fd : FTaken)
            ::close(fd);
    }
    Bystanders(const Bystanders&) = delete;
    Bystanders& operator=(const Bystanders&) = delete;

    void Stop()
    {
        FStop = true;
        if (FThread.joinable())
            FThread.join();
    }
    // Once stopped: the numbers taken, and those of them that have been shut down.
    size_t Taken() const { return FTaken.size(); }
    QByteArrayList ShutDown() const
    {
        QByteArrayList shut;
        for (int fd : FTaken) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) != 0)
                shut.push_back(QByteArray::number(fd));
        }
        return shut;
    }

private:
    void Run()
    {
        FRunning = true;
        FRunning.notify_all();
        // A new socket takes the lowest number free: one below the line has just come free,
        // one above it is given back at once.
        while (!FStop) {
            const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd >= FLine)
                ::close(fd);
            else if (fd >= 0)
                FTaken.push_back(fd);
        }
        // And what is still free below the line once they stop, however little this thread ran.
        for (int fd; (fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0;) {
            if (fd >= FLine) {
                ::close(fd);
                break;
            }
            FTaken.push_back(fd);
        }
    }

    const int FLine;
    std::atomic<bool> FRunning{false}, FStop{false};
    std::vector<int> FTaken;
    std::thread FThread;
};

// The count that a reading of a length field which stops at the first byte that is not a
// digit takes from it, as strtol() does.
int LooseReading(const QByteArray& field)
{
    return int(std::strtol(field.constData(), nullptr, 10));
}

} // namespace

class tst_listener : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void exchange_data();
    void exchange();
    void lengthFields_data();
    void lengthFields();
    void earlyClose_data();
    void earlyClose();
    void closeBehindManyBytes();
    void reset_data();
    void reset();
    void idlePeerDoesNotBlockAnother();
    void oneDescriptorPerConnection();
    void manyPeersAtOnce();
    void eventsInHandOverOrder();
    void joinNeverWaitsForAWorker();
    void acceptStepOutOfMemory();
    void throwingHandler_data();
    void throwingHandler();
    void throwingClientContact();
    void throwingDisconnectHandler();
    void quietFailuresAreLoggedOnce_data();
    void quietFailuresAreLoggedOnce();
    void shutDownWithConnectionsOpen();
    void cancelIsNoPeersClose_data();
    void cancelIsNoPeersClose();
    void cancelReachesNoOtherSocket_data();
    void cancelReachesNoOtherSocket();
    void reportLevels_data();
    void reportLevels();
    void portOutOfRange_data();
    void portOutOfRange();
    void portTaken();
    void portTakenForOneFamily_data();
    void portTakenForOneFamily();
    void withoutIPv6_data();
    void withoutIPv6();
    void restartWhileOldConnectionsClose_data();
    void restartWhileOldConnectionsClose();
    void baseServerServesNothing();
    void refusesAtTheMargin_data();
    void refusesAtTheMargin();
    void outOfDescriptors();
    void descriptorsComeAndGo_data();
    void descriptorsComeAndGo();
    void stopsShortOfTheTaskLimit_data();
    void stopsShortOfTheTaskLimit();

private:
    int FThreads = 0;
};

void tst_listener::init()
{
    FThreads = ThreadCount();
}

void tst_listener::cleanup()
{
    // Every test ends with all its copies released and all its workers gone.
    QTRY_COMPARE_WITH_TIMEOUT(CountingServ::Alive.load(), 0, Bound);
    QTRY_COMPARE_WITH_TIMEOUT(ThreadCount(), FThreads, Bound);
}

// ---- one exchange -------------------------------------------------------------------------

void tst_listener::exchange_data()
{
    QTest::addColumn<int>("split"); // 0: whole, 1: byte by byte, 2: the sender's two pieces
    QTest::addColumn<QByteArray>("address"); // the peer's, and so the listener's that it reaches
    QTest::newRow("whole") << 0 << QByteArray("127.0.0.1");
    QTest::newRow("one byte at a time") << 1 << QByteArray("127.0.0.1");
    QTest::newRow("two pieces") << 2 << QByteArray("127.0.0.1");
    // The IPv6 listening socket, on the same port, with the same accept step.
    QTest::newRow("whole, over IPv6") << 0 << QByteArray("::1");
    QTest::newRow("one byte at a time, over IPv6") << 1 << QByteArray("::1");
    QTest::newRow("two pieces, over IPv6") << 2 << QByteArray("::1");
}

void tst_listener::exchange()
{
    QFETCH(int, split);
    QFETCH(QByteArray, address);
    Harness h;
    QCOMPARE(h.serv->LocalPort(AF_INET6), h.Port());
    // Host is never read on the listening side.
    h.serv->Host = "10.255.255.1";
    LoopbackClient peer(address.constData(), h.Port());
    QVERIFY(peer.Connected());

    // The reply is already on its way while the window handles the message: a handler that
    // holds the user-interface thread does not hold the peer's post up.
    bool replyBeforeHandlerEnded = false;
    h.onMessage = [&](TComponent*) {
        while (peer.Received().size() < 16 && !peer.HasEnded() && peer.WaitReadable(Bound)) {
        }
        replyBeforeHandlerEnded = peer.Received() == frame::Reply();
    };

    const QByteArray frame = QByteArray("0005alice0002hi");
    if (split == 0)
        QVERIFY(peer.Send(frame));
    else if (split == 1)
        QVERIFY(peer.SendByteByByte(frame));
    else
        QVERIFY(peer.Send(frame::NamePiece("alice")) && peer.Send(frame::TextPiece("hi")));

    QTRY_COMPARE_WITH_TIMEOUT(peer.Received().size(), qsizetype(16), Bound);
    QCOMPARE(peer.Received(), QByteArray("OK              "));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
    const Message& m = h.messages[0];
    QCOMPARE(m.from, QByteArray("alice"));
    QCOMPARE(m.msg, QByteArray("hi"));
    QVERIFY(m.onUiThread);
    QVERIFY(replyBeforeHandlerEnded);

    // Sender is the connection copy of this peer, of the listener's own class.
    QVERIFY(m.sender != h.serv.get());
    auto* copy = dynamic_cast<CountingServ*>(m.sender);
    QVERIFY(copy);
    QCOMPARE(copy->Server(), h.serv.get());
    QCOMPARE(AddressPort(copy->PeerAddress()), peer.LocalPort());
    QCOMPARE(AddressText(copy->PeerAddress()), address); // IPv4 peers never as mapped IPv6
    QCOMPARE(h.contacts, 1);
    QCOMPARE(h.contactSender, h.serv.get());
    QCOMPARE(h.serv->ConnectionCount(), size_t(1)); // in its final wait

    // Nothing more comes, and the peer's close is handled for that copy.
    peer.Close();
    QTRY_COMPARE_WITH_TIMEOUT(h.disconnects.size(), size_t(1), Bound);
    QCOMPARE(h.disconnects[0], m.sender);
    QVERIFY(h.disconnectsOnUiThread);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    QCOMPARE(h.messages.size(), size_t(1));
    QVERIFY(h.statuses.empty());
}

// ---- length fields --------------------------------------------------------------------------

void tst_listener::lengthFields_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("msg");
    // Every field of the network's four bytes, as the name's field and as the text's. What
    // follows a malformed field is what a looser reading of it would take, so that a listener
    // reading it so finds a whole frame and replies.
    for (const LengthFieldCase& c : LengthFieldCases()) {
        if (c.field.size() != frame::LengthFieldBytes)
            continue;
        const int count = std::clamp(c.valid ? c.value : LooseReading(c.field), 0, frame::MaxFieldBytes);
        const QByteArray name(count, 'n'), text(count, 't');
        QTest::addRow("name field: %s", c.name) << c.field + name + "0002hi" << c.valid << name << QByteArray("hi");
        QTest::addRow("text field: %s", c.name) << "0005alice" + c.field + text << c.valid << QByteArray("alice") << text;
    }
    // And frames whose fields are all well formed.
    auto ok = [](const char* row, const QByteArray& bytes, const QByteArray& from, const QByteArray& msg) {
        QTest::newRow(row) << bytes << true << from << msg;
    };
    ok("0005 alice 0002 hi", "0005alice0002hi", "alice", "hi");
    ok("zero bytes inside the name pass", QByteArray("0003a\0b0002hi", 13), QByteArray("a\0b", 3), "hi");
    ok("8-bit bytes pass unchanged", "0004\xc3\xb1\xc3\xba" "0003\xe9\xe8!", "\xc3\xb1\xc3\xba", "\xe9\xe8!");
    ok("bytes after the frame are ignored", "0005alice0002hi0005extra", "alice", "hi");
}

void tst_listener::lengthFields()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, msg);
    Harness h;
    {
        LoopbackClient peer(h.Port());
        QVERIFY(peer.Send(bytes));
        if (valid) {
            QTRY_COMPARE_WITH_TIMEOUT(peer.Received().size(), qsizetype(16), Bound);
            QCOMPARE(peer.Received(), frame::Reply());
            QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
            QCOMPARE(h.messages[0].from, from);
            QCOMPARE(h.messages[0].msg, msg);
        } else {
            // The listener ends the connection without a byte of reply.
            QTRY_VERIFY_WITH_TIMEOUT(peer.HasEnded(), Bound);
            QCOMPARE(peer.Received(), QByteArray());
        }
    }
    // The next connection is served normally, and its event is the only new one: events are
    // delivered in order, so one for the bad frame would have come first.
    const size_t before = h.messages.size();
    LoopbackClient next(h.Port());
    QVERIFY(next.Send(Frame("bob", "next")));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), before + 1, Bound);
    QCOMPARE(h.messages.back().from, QByteArray("bob"));
    QCOMPARE(next.Received(), frame::Reply());
}

// ---- peers that stop early ----------------------------------------------------------------------

void tst_listener::earlyClose_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("fullClose"); // close() at once instead of shutting the write side
    QTest::addColumn<bool>("replied");   // a reply and an event with name alice are expected
    QTest::addColumn<QByteArray>("msg");
    QTest::newRow("at once") << QByteArray() << false << false << QByteArray();
    QTest::newRow("in the name's field") << QByteArray("00") << false << false << QByteArray();
    QTest::newRow("in the name") << QByteArray("0005ali") << false << false << QByteArray();
    QTest::newRow("before the text's field") << QByteArray("0005alice") << false << false << QByteArray();
    QTest::newRow("in the text's field") << QByteArray("0005alice00") << false << false << QByteArray();
    QTest::newRow("in the text: empty text") << QByteArray("0005alice0005hi") << false << true << QByteArray();
    QTest::newRow("after the frame") << QByteArray("0005alice0002hi") << false << true << QByteArray("hi");
    QTest::newRow("after the frame, reply never read") << QByteArray("0005alice0002hi") << true << true
                                                        << QByteArray("hi");
    QTest::newRow("after the frame and more bytes") << QByteArray("0005alice0002hi0003bob") << false << true
                                                     << QByteArray("hi");
}

void tst_listener::earlyClose()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, fullClose);
    QFETCH(bool, replied);
    QFETCH(QByteArray, msg);
    Harness h;
    LoopbackClient peer(h.Port());
    QVERIFY(peer.Send(bytes));
    if (fullClose)
        peer.Close();
    else
        peer.ShutdownWrite();

    // The peer's close is handled once, whatever the state of the serve.
    QTRY_COMPARE_WITH_TIMEOUT(h.disconnects.size(), size_t(1), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    if (replied) {
        QCOMPARE(h.messages.size(), size_t(1));
        QCOMPARE(h.messages[0].from, QByteArray("alice"));
        QCOMPARE(h.messages[0].msg, msg);
        QCOMPARE(h.disconnects[0], h.messages[0].sender);
        if (!fullClose) {
            QTRY_VERIFY_WITH_TIMEOUT(peer.HasEnded(), Bound);
            QCOMPARE(peer.Received(), frame::Reply());
        }
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(peer.HasEnded(), Bound);
        QCOMPARE(peer.Received(), QByteArray());
        QCOMPARE(h.messages.size(), size_t(0));
    }
}

void tst_listener::closeBehindManyBytes()
{
    // A peer that sends a whole frame and then more than the socket buffers hold, reads its
    // reply and closes in order: its close comes behind those bytes, and must still come.
    Harness h;
    LoopbackClient peer(h.Port());
    const QByteArray bytes = Frame("alice", "hi") + QByteArray(1024 * 1024, 'x');
    qsizetype sent = 0;
    QTRY_VERIFY_WITH_TIMEOUT(peer.SendWithoutWaiting(bytes, sent), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    peer.Close();
    QTRY_COMPARE_WITH_TIMEOUT(h.disconnects.size(), size_t(1), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    QCOMPARE(h.messages.size(), size_t(1));
    QCOMPARE(h.messages[0].from, QByteArray("alice"));
    QCOMPARE(h.messages[0].msg, QByteArray("hi"));
    QCOMPARE(h.disconnects[0], h.messages[0].sender);
}

void tst_listener::reset_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("afterReply");
    QTest::newRow("at once") << QByteArray() << false;
    QTest::newRow("in the name") << QByteArray("0005ali") << false;
    QTest::newRow("in the text") << QByteArray("0005alice0005h") << false;
    QTest::newRow("in the final wait") << QByteArray("0005alice0002hi") << true;
}

void tst_listener::reset()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, afterReply);
    Harness h;
    {
        LoopbackClient peer(h.Port());
        QVERIFY(peer.Send(bytes));
        if (afterReply) {
            QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
            QCOMPARE(peer.Received(), frame::Reply());
        } else {
            // Make sure the listener has the connection before it goes.
            QTRY_COMPARE_WITH_TIMEOUT(h.contacts, 1, Bound);
        }
        peer.Reset();
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.disconnects.size(), size_t(1), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    QCOMPARE(h.messages.size(), size_t(afterReply ? 1 : 0));

    // The listener goes on.
    LoopbackClient next(h.Port());
    QVERIFY(next.Send(Frame("bob", "again")));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(afterReply ? 2 : 1), Bound);
    QCOMPARE(h.messages.back().msg, QByteArray("again"));
}

// ---- several peers ---------------------------------------------------------------------------

void tst_listener::idlePeerDoesNotBlockAnother()
{
    Harness h;
    LoopbackClient idle(h.Port());
    LoopbackClient halfway(h.Port());
    QVERIFY(halfway.Send("0005ali"));
    QTRY_COMPARE_WITH_TIMEOUT(h.contacts, 2, Bound);

    LoopbackClient second(h.Port());
    QVERIFY(second.Send(Frame("bob", "first")));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
    QCOMPARE(h.messages[0].from, QByteArray("bob"));
    QCOMPARE(second.Received(), frame::Reply());
    QCOMPARE(idle.Received(), QByteArray());
    QCOMPARE(halfway.Received(), QByteArray());
    QVERIFY(!idle.HasEnded());
    QCOMPARE(h.serv->ConnectionCount(), size_t(3));

    // The waiting peers are still served when they go on, each by its own copy.
    QVERIFY(halfway.Send("ce0002hi"));
    QVERIFY(idle.Send(Frame("carol", "late")));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(3), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(halfway.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(idle.Received(), frame::Reply(), Bound);
    QVERIFY(h.messages[0].sender != h.messages[1].sender);
    QVERIFY(h.messages[1].sender != h.messages[2].sender);
    QVERIFY(h.messages[0].sender != h.messages[2].sender);
}

void tst_listener::oneDescriptorPerConnection()
{
    // Each connection held costs its accepted socket and nothing more, so the descriptor limit
    // bounds the peers held at once as little as it can.
    constexpr int Peers = 20;
    auto openDescriptors = [] {
        return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files).size());
    };
    Harness h;
    const int before = openDescriptors();
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Peers; ++i)
        peers.push_back(std::make_unique<LoopbackClient>(h.Port()));
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(Peers), Bound);
    // The peers' own sockets and the accepted ones.
    QCOMPARE(openDescriptors() - before, 2 * Peers);
    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), before, Bound);
}

void tst_listener::manyPeersAtOnce()
{
    // A burst: all connect before the first is accepted, then all send at once.
    constexpr int Peers = 64;
    Harness h;
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Peers; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(h.Port()));
        QVERIFY(peers.back()->Connected());
    }
    for (int i = 0; i < Peers; ++i)
        QVERIFY(peers[i]->Send(Frame("p" + QByteArray::number(i), "m" + QByteArray::number(i))));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(Peers), Bound);
    std::vector<bool> seen(Peers, false);
    for (const Message& m : h.messages) {
        QVERIFY(m.onUiThread);
        const int i = m.from.mid(1).toInt();
        QCOMPARE(m.msg, "m" + QByteArray::number(i));
        QVERIFY(!seen[i]);
        seen[i] = true;
        QTRY_COMPARE_WITH_TIMEOUT(peers[i]->Received(), frame::Reply(), Bound);
    }
    QCOMPARE(h.contacts, Peers);
    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(h.disconnects.size(), size_t(Peers), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->WorkerCount(), size_t(0), Bound);
}

void tst_listener::joinNeverWaitsForAWorker()
{
    // A worker's end notice can run before its thread has returned. The user-interface thread
    // must not wait for it: here the first worker's thread ends only once the second peer's
    // message has been shown.
    HeldThreadEnd::Arm();
    const auto holding = MakeListener<EndHoldingServ>();
    EndHoldingServ& serv = *holding;
    serv.Port = 0;
    std::vector<QByteArray> shown;
    serv.OnMSG = [&shown](TComponent*, const QByteArray&, const QByteArray& msg) {
        shown.push_back(msg);
        if (msg == "second")
            HeldThreadEnd::Release();
    };
    serv.Loaded();
    {
        LoopbackClient first(serv.LocalPort());
        QVERIFY(first.Send(Frame("alice", "first")));
        QTRY_COMPARE_WITH_TIMEOUT(first.Received(), frame::Reply(), Bound);
    }
    QTRY_COMPARE_WITH_TIMEOUT(serv.ConnectionCount(), size_t(0), Bound);
    LoopbackClient second(serv.LocalPort());
    QVERIFY(second.Send(Frame("alice", "second")));
    QTRY_COMPARE_WITH_TIMEOUT(shown.size(), size_t(2), Bound);
    QVERIFY(!HeldThreadEnd::TimedOut());
    QCOMPARE(shown.back(), QByteArray("second"));
}

void tst_listener::acceptStepOutOfMemory()
{
    // Each allocation of the accept step fails in turn (from the "Accepting" text on, until
    // OnClientContact): whichever fails, the step leaves nothing behind. The peer is served or
    // sees its connection end, and once it has closed no copy, socket or worker is left.
    Harness h(4);
    bool failed = true;
    long allocation = 0;
    for (; failed; ++allocation) {
        h.serv->OnStatus = [allocation](TComponent*, const QByteArray&) {
            gAllocationFailed = false;
            gAllocationsBeforeFailure = allocation;
        };
        h.serv->OnClientContact = [&](TComponent*) {
            gAllocationsBeforeFailure = -1;
            failed = gAllocationFailed;
            ++h.contacts;
        };
        const int contacts = h.contacts;
        const size_t messages = h.messages.size();
        {
            LoopbackClient peer(h.Port());
            QVERIFY(peer.Send(Frame("alice", "hi")));
            QTRY_COMPARE_WITH_TIMEOUT(h.contacts, contacts + 1, Bound);
            QTRY_VERIFY2_WITH_TIMEOUT(peer.Received() == frame::Reply() || peer.HasEnded(),
                                      QByteArray::number(allocation).constData(), Bound);
        }
        QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
        QTRY_COMPARE_WITH_TIMEOUT(CountingServ::Alive.load(), 0, Bound);
        if (!failed)
            QCOMPARE(h.messages.size(), messages + 1); // past the last allocation: served
    }
    // The failures did happen: the copy, its place in the list and the worker's all allocate.
    QVERIFY2(allocation > 3, QByteArray::number(allocation).constData());
}

void tst_listener::eventsInHandOverOrder()
{
    // Events of different connections come in the order in which their serves reached the
    // hand-over, not in the order of connection: 64 peers, connected in one order, send at once.
    constexpr int Peers = 64;
    {
        std::lock_guard lock(HandOverRecorder::Lock);
        HandOverRecorder::HandedOver.clear();
    }
    const auto listener = MakeListener<HandOverRecorder>();
    listener->Port = 0;
    listener->Loaded();
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Peers; ++i)
        peers.push_back(std::make_unique<LoopbackClient>(listener->LocalPort()));
    QTRY_COMPARE_WITH_TIMEOUT(listener->ConnectionCount(), size_t(Peers), Bound);
    for (int i = Peers - 1; i >= 0; --i)
        QVERIFY(peers[i]->Send(QByteArray::number(1000 + i)));
    QTRY_COMPARE_WITH_TIMEOUT(listener->Delivered.size(), size_t(Peers), Bound);
    std::lock_guard lock(HandOverRecorder::Lock);
    QCOMPARE(listener->Delivered, HandOverRecorder::HandedOver);
}

// ---- a failing handler -------------------------------------------------------------------------

void tst_listener::throwingHandler_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("Exception") << 0;
    QTest::newRow("std::runtime_error") << 1;
    QTest::newRow("not an exception class") << 2;
}

void tst_listener::throwingHandler()
{
    QFETCH(int, kind);
    Harness h(8);
    h.onMessage = [kind](TComponent*) {
        if (kind == 0)
            throw ESockError("handler failed");
        if (kind == 1)
            throw std::runtime_error("handler failed");
        throw 42;
    };
    for (int i = 1; i <= 2; ++i) {
        LoopbackClient peer(h.Port());
        QVERIFY(peer.Send(Frame("alice", "hi")));
        QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(i), Bound);
        QCOMPARE(peer.Received(), frame::Reply());
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    // Nothing is reported but the listener's own texts.
    QCOMPARE(h.statuses, (std::vector<QByteArray>{"Listening", "Accepting", "Accepting"}));
}

void tst_listener::throwingClientContact()
{
    // OnClientContact runs from the accept notifier: what it throws ends quietly there, and
    // the listener goes on serving.
    Harness h;
    h.serv->OnClientContact = [&h](TComponent*) {
        ++h.contacts;
        throw 42;
    };
    for (int i = 1; i <= 2; ++i) {
        LoopbackClient peer(h.Port());
        QVERIFY(peer.Send(Frame("alice", "hi")));
        QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(i), Bound);
        QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    }
    QCOMPARE(h.contacts, 2);
}

void tst_listener::throwingDisconnectHandler()
{
    // OnDisconnect runs in a connection's end notice: what it throws ends quietly there, the
    // worker is still joined, and the listener goes on serving.
    Harness h;
    int closes = 0;
    h.serv->OnDisconnect = [&closes](TComponent*) {
        ++closes;
        throw ESockError("handler failed");
    };
    for (int i = 1; i <= 2; ++i) {
        LoopbackClient peer(h.Port());
        QVERIFY(peer.Send(Frame("alice", "hi")));
        QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
        peer.Close();
        QTRY_COMPARE_WITH_TIMEOUT(closes, i, Bound);
    }
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->WorkerCount(), size_t(0), Bound);
    QCOMPARE(h.messages.size(), size_t(2));
}

namespace {

// The messages of the category dirlako.quiet while it lives, from any thread.
class QuietLog {
public:
    QuietLog()
    {
        Instance() = this;
        FPrevious = qInstallMessageHandler(&QuietLog::Handle);
    }
    ~QuietLog()
    {
        qInstallMessageHandler(FPrevious);
        Instance() = nullptr;
    }
    QStringList Messages()
    {
        std::lock_guard lock(FLock);
        return FMessages;
    }

private:
    static QuietLog*& Instance()
    {
        static QuietLog* log = nullptr;
        return log;
    }
    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QuietLog* log = Instance();
        if (log && context.category && qstrcmp(context.category, "dirlako.quiet") == 0) {
            std::lock_guard lock(log->FLock);
            log->FMessages << message;
        } else if (log && log->FPrevious) {
            log->FPrevious(type, context, message);
        }
    }

    QtMessageHandler FPrevious = nullptr;
    std::mutex FLock;
    QStringList FMessages;
};

} // namespace

void tst_listener::quietFailuresAreLoggedOnce_data()
{
    QTest::addColumn<QByteArray>("address"); // of the peers, as the log writes it
    QTest::newRow("IPv4") << QByteArray("127.0.0.1");
    QTest::newRow("IPv6") << QByteArray("::1");
}

void tst_listener::quietFailuresAreLoggedOnce()
{
    // What ends quietly reaches no user, but the category dirlako.quiet tells it, once for each
    // failure, where it ended, and for a connection's failures from which peer; the category is
    // off unless switched on.
    QFETCH(QByteArray, address);
    QuietLog log;
    Harness h(8);
    h.serv->OnStatus = [](TComponent*, const QByteArray&) { throw 42; };
    h.onMessage = [](TComponent*) { throw ESockError("handler failed"); };
    h.serv->OnDisconnect = [](TComponent*) { throw std::runtime_error("close handler failed"); };
    const auto oneRound = [&h, &address] {
        const size_t messages = h.messages.size();
        {
            LoopbackClient bad(address.constData(), h.Port());
            QVERIFY(bad.Send("abcd"));
            QTRY_VERIFY_WITH_TIMEOUT(bad.HasEnded(), Bound);
        }
        LoopbackClient good(address.constData(), h.Port());
        QVERIFY(good.Send(Frame("alice", "hi")));
        QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), messages + 1, Bound);
        good.Close();
        LoopbackClient next(address.constData(), h.Port());
        QVERIFY(next.Send(Frame("alice", "next")));
        QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), messages + 2, Bound);
        next.Close();
        // Each end notice has raised OnDisconnect before its worker is joined.
        QTRY_COMPARE_WITH_TIMEOUT(h.serv->WorkerCount(), size_t(0), Bound);
    };
    oneRound();
    QVERIFY2(log.Messages().isEmpty(), qPrintable(log.Messages().join(QLatin1Char('\n'))));

    QLoggingCategory::setFilterRules(QStringLiteral("dirlako.quiet.debug=true"));
    auto off = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    oneRound();
    QStringList messages = log.Messages();
    messages.sort();
    // Three accept steps, each with "Accepting"; the bad frame's serve; two messages; two
    // closes (the bad peer's copy was gone before it closed).
    const QString peer = QString::fromLatin1(address);
    const QStringList expected{
        QStringLiteral("OnDisconnect (%1): close handler failed").arg(peer),
        QStringLiteral("OnDisconnect (%1): close handler failed").arg(peer),
        QStringLiteral("OnMSG (%1): ESockError handler failed").arg(peer),
        QStringLiteral("OnMSG (%1): ESockError handler failed").arg(peer),
        QStringLiteral("OnStatus: something that is not of an exception class"),
        QStringLiteral("OnStatus: something that is not of an exception class"),
        QStringLiteral("OnStatus: something that is not of an exception class"),
        QStringLiteral("serve (%1): EConvertError 'abcd' is not a valid length field").arg(peer),
    };
    QCOMPARE(messages, expected);
}

// ---- shut-down -----------------------------------------------------------------------------------

void tst_listener::shutDownWithConnectionsOpen()
{
    auto h = std::make_unique<Harness>();
    LoopbackClient idle(h->Port());
    LoopbackClient halfway(h->Port());
    QVERIFY(halfway.Send("0005alice00"));
    LoopbackClient waiting(h->Port());
    QVERIFY(waiting.Send(Frame("alice", "hi")));
    QTRY_COMPARE_WITH_TIMEOUT(h->messages.size(), size_t(1), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h->contacts, 3, Bound);
    QCOMPARE(h->serv->ConnectionCount(), size_t(3));

    // One more whose event is still queued (or about to be) when the listener goes: its
    // handler must never run.
    LoopbackClient pending(h->Port());
    QTRY_COMPARE_WITH_TIMEOUT(h->contacts, 4, Bound);
    QVERIFY(pending.Send(Frame("late", "never shown")));
    // Waited for on its socket alone: the event loop must not run until the listener is gone.
    while (pending.Received().size() < 16 && !pending.HasEnded())
        QVERIFY(pending.WaitReadable(Bound));
    QCOMPARE(pending.Received(), frame::Reply());

    int handled = 0;
    h->serv->OnMSG = [&handled](TComponent*, const QByteArray&, const QByteArray&) { ++handled; };
    const int port = h->Port();
    h->serv.reset(); // cancels, joins every worker and drops the queued events
    QCOMPARE(CountingServ::Alive.load(), 0);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(handled, 0);
    QCOMPARE(h->messages.size(), size_t(1));
    QVERIFY(h->disconnects.empty());
    QVERIFY(h->statuses.empty());

    // Every peer sees its connection end, and nothing of a reply reached the unfinished ones.
    for (LoopbackClient* peer : {&idle, &halfway, &waiting, &pending})
        QTRY_VERIFY_WITH_TIMEOUT(peer->HasEnded(), Bound);
    QCOMPARE(idle.Received(), QByteArray());
    QCOMPARE(halfway.Received(), QByteArray());

    // The port is free again at once, over either family.
    Harness again(0, port);
    QCOMPARE(again.Port(), port);
    QCOMPARE(again.serv->LocalPort(AF_INET6), port);
}

void tst_listener::cancelIsNoPeersClose_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("in the final wait") << QByteArray("0005alice0002hi");
    QTest::newRow("halfway through the frame") << QByteArray("0005ali");
}

void tst_listener::cancelIsNoPeersClose()
{
    // A cancel outside shut-down shuts the connection down on this side: the peer sees its
    // connection end, but it never closed it, so no OnDisconnect is raised for it.
    QFETCH(QByteArray, bytes);
    Harness h;
    LoopbackClient peer(h.Port());
    QVERIFY(peer.Send(bytes));
    QTRY_COMPARE_WITH_TIMEOUT(h.contacts, 1, Bound);
    if (bytes.size() == 15)
        QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    h.serv->CancelAll();
    QTRY_VERIFY_WITH_TIMEOUT(peer.HasEnded(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);

    // The end notice of the cancelled connection comes before the next peer's message.
    const size_t before = h.messages.size();
    LoopbackClient next(h.Port());
    QVERIFY(next.Send(Frame("bob", "next")));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), before + 1, Bound);
    QVERIFY(h.disconnects.empty());
    next.Close();
    QTRY_COMPARE_WITH_TIMEOUT(h.disconnects.size(), size_t(1), Bound);
}

void tst_listener::cancelReachesNoOtherSocket_data()
{
    QTest::addColumn<bool>("shutDown");
    QTest::newRow("cancel all") << false;
    QTest::newRow("shut-down") << true;
}

void tst_listener::cancelReachesNoOtherSocket()
{
    // Every peer closes at once, and the listener cancels its connections while their workers
    // close them. Each number that a closed socket frees is taken at once by a bystander: the
    // cancel must shut down none of them. The peers close the connection accepted last first,
    // so that the cancel, which goes through the connections in the order they were accepted,
    // starts among the workers that have just woken. A cancel seldom comes between a worker's
    // close and the end of its connection; several rounds of many make it likely.
    QFETCH(bool, shutDown);
    constexpr int Connections = 40, Rounds = 60;
    for (int round = 0; round < Rounds; ++round) {
        auto serv = MakeListener<CloseWaitingServ>();
        serv->Port = 0;
        serv->Loaded();
        std::vector<std::unique_ptr<LoopbackClient>> peers;
        for (int i = 0; i < Connections; ++i) {
            peers.push_back(std::make_unique<LoopbackClient>(serv->LocalPort()));
            QVERIFY(peers.back()->Connected());
        }
        // Waited for in short steps: the rounds are many.
        QVERIFY(QTest::qWaitFor([&serv] { return serv->ConnectionCount() == size_t(Connections); }, Bound));

        Bystanders bystanders(HighestOpenDescriptor() + 1);
        while (!peers.empty())
            peers.pop_back();
        if (shutDown) {
            serv.reset();
        } else {
            serv->CancelAll();
            QVERIFY(QTest::qWaitFor([&serv] { return serv->WorkerCount() == 0; }, Bound));
        }
        bystanders.Stop();
        // At least the peers' numbers came free while the bystanders ran.
        QVERIFY2(bystanders.Taken() >= size_t(Connections), QByteArray::number(bystanders.Taken()).constData());
        const QByteArrayList shut = bystanders.ShutDown();
        const QByteArray which = "round " + QByteArray::number(round) + ", shut down: " + shut.join(' ');
        QVERIFY2(shut.isEmpty(), which.constData());
    }
}

// ---- status texts --------------------------------------------------------------------------------

void tst_listener::reportLevels_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::newRow("0, the window's") << 0 << QByteArrayList{};
    QTest::newRow("3") << 3 << QByteArrayList{};
    QTest::newRow("4") << 4 << QByteArrayList{"Accepting", "Accepting"};
    QTest::newRow("7") << 7 << QByteArrayList{"Accepting", "Accepting"};
    QTest::newRow("8") << 8 << QByteArrayList{"Listening", "Accepting", "Accepting"};
}

void tst_listener::reportLevels()
{
    QFETCH(int, level);
    QFETCH(QByteArrayList, expected);
    auto h = std::make_unique<Harness>(level);
    {
        LoopbackClient good(h->Port());
        QVERIFY(good.Send(Frame("alice", "hi")));
        QTRY_COMPARE_WITH_TIMEOUT(h->messages.size(), size_t(1), Bound);
        LoopbackClient bad(h->Port());
        QVERIFY(bad.Send("abcd"));
        QTRY_VERIFY_WITH_TIMEOUT(bad.HasEnded(), Bound);
    }
    // Only the good peer's close is handled: the bad one's copy was gone before it closed.
    QTRY_COMPARE_WITH_TIMEOUT(h->disconnects.size(), size_t(1), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h->serv->ConnectionCount(), size_t(0), Bound);
    // Only the listener reports, never a copy; nothing at destruction either.
    for (TComponent* sender : h->statusSenders)
        QCOMPARE(sender, h->serv.get());
    h->serv.reset();
    QCOMPARE(QByteArrayList(h->statuses.begin(), h->statuses.end()), expected);
}

// ---- the listening port ---------------------------------------------------------------------------

void tst_listener::portOutOfRange_data()
{
    QTest::addColumn<int>("port");
    QTest::newRow("-1") << -1;
    QTest::newRow("65536") << 65536;
    QTest::newRow("100000") << 100000;
}

void tst_listener::portOutOfRange()
{
    QFETCH(int, port);
    const auto serv = MakeListener<TNMMSGServ>();
    QCOMPARE(serv->Port, ProgramPort);
    serv->Port = port;
    QVERIFY_THROWS_EXCEPTION(ERangeError, serv->Loaded());
    QCOMPARE(serv->LocalPort(), 0);
}

void tst_listener::portTaken()
{
    // Someone else listens on the port (with SO_REUSEADDR, which still does not share it).
    const int other = BoundSocket({.host = htonl(INADDR_ANY), .backlog = 8, .reuseAddress = true});
    QVERIFY2(other >= 0, std::strerror(errno));
    const int port = LocalPort(other);

    Harness h(8, port); // does not throw
    QCOMPARE(h.Port(), 0);
    {
        // A connection to the port reaches the other listener, not this one.
        LoopbackClient peer(port);
        QVERIFY(peer.Connected());
        pollfd p{other, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, Bound), 1);
        const int accepted = ::accept(other, nullptr, nullptr);
        QVERIFY(accepted >= 0);
        ::close(accepted);
    }
    ::close(other);
    QCOMPARE(h.statuses, std::vector<QByteArray>{"Listening"});
    QCOMPARE(h.contacts, 0);
}

void tst_listener::portTakenForOneFamily_data()
{
    // Someone else listens on the port over one family. IPv4 taken: the listener listens on
    // neither, so that two programs never share one port's peers by family. IPv6 taken: it
    // listens on IPv4 alone.
    QTest::addColumn<bool>("ipv4Taken");
    QTest::newRow("IPv4 taken") << true;
    QTest::newRow("IPv6 taken") << false;
}

void tst_listener::portTakenForOneFamily()
{
    QFETCH(bool, ipv4Taken);
    const int other = ipv4Taken ? BoundSocket({.host = htonl(INADDR_ANY), .backlog = 8, .reuseAddress = true})
                                : BoundSocket({.ipv6 = "::", .backlog = 8, .reuseAddress = true});
    QVERIFY2(other >= 0, std::strerror(errno));
    const int port = LocalPort(other);

    Harness h(0, port);
    QCOMPARE(h.serv->LocalPort(AF_INET), ipv4Taken ? 0 : port);
    QCOMPARE(h.serv->LocalPort(AF_INET6), 0);
    // The family that is free stays free: nobody listens there.
    LoopbackClient free(ipv4Taken ? "::1" : "127.0.0.1", port);
    if (ipv4Taken) {
        QVERIFY(!free.Connected());
    } else {
        QVERIFY(free.Send(Frame("alice", "hi")));
        QTRY_COMPARE_WITH_TIMEOUT(free.Received(), frame::Reply(), Bound);
    }
    // A connection over the family taken reaches the other listener.
    LoopbackClient taken(ipv4Taken ? "127.0.0.1" : "::1", port);
    QVERIFY(taken.Connected());
    pollfd p{other, POLLIN, 0};
    QCOMPARE(::poll(&p, 1, Bound), 1);
    const int accepted = ::accept(other, nullptr, nullptr);
    QVERIFY(accepted >= 0);
    ::close(accepted);
    ::close(other);
    QCOMPARE(h.contacts, ipv4Taken ? 0 : 1);
}

void tst_listener::withoutIPv6_data()
{
    QTest::addColumn<bool>("absent");
    // The IPv6 socket is still made and bound, and reached by nobody.
    QTest::newRow("IPv6 switched off") << false;
    // No IPv6 socket can be made: the listener listens on IPv4 alone, and says nothing of it.
    QTest::newRow("no IPv6 in the system") << true;
}

void tst_listener::withoutIPv6()
{
    // IPv4 goes on as ever.
    QFETCH(bool, absent);
    if (!InOwnNamespaces())
        return RunInOwnNamespaces("127.0.0.1 localhost\n");
    QVERIFY(absent ? MakeIPv6Absent() : SwitchIPv6Off());
    Harness h(8);
    QVERIFY(h.Port() > 0);
    if (absent)
        QCOMPARE(h.serv->LocalPort(AF_INET6), 0);
    QCOMPARE(h.statuses, std::vector<QByteArray>{"Listening"});
    QVERIFY(!LoopbackClient("::1", h.Port()).Connected());
    LoopbackClient peer(h.Port());
    QVERIFY(peer.Send(Frame("alice", "hi")));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
}

void tst_listener::restartWhileOldConnectionsClose_data()
{
    QTest::addColumn<bool>("timeWait");
    QTest::newRow("an old connection still open") << false;
    QTest::newRow("an old connection in TIME_WAIT") << true;
}

void tst_listener::restartWhileOldConnectionsClose()
{
    // The copy before this one listened with SO_REUSEADDR, so its accepted sockets have it too;
    // one of them is still on the port.
    QFETCH(bool, timeWait);
    const int old = BoundSocket({.backlog = 8, .reuseAddress = true});
    QVERIFY2(old >= 0, std::strerror(errno));
    const int port = LocalPort(old);
    auto client = std::make_unique<LoopbackClient>(port);
    int accepted = ::accept(old, nullptr, nullptr);
    QVERIFY(accepted >= 0);
    ::close(old);
    if (timeWait) {
        // The old side closes first, so its socket waits in TIME_WAIT.
        ::close(accepted);
        accepted = -1;
        QTRY_VERIFY_WITH_TIMEOUT(client->HasEnded(), Bound);
        client.reset();
    }

    Harness h(0, port);
    QCOMPARE(h.Port(), port);
    LoopbackClient peer(port);
    QVERIFY(peer.Send(Frame("alice", "hi")));
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
    if (accepted >= 0)
        ::close(accepted);
}

void tst_listener::baseServerServesNothing()
{
    const auto base = MakeListener<TNMGeneralServer>();
    TNMGeneralServer& serv = *base;
    serv.Port = 0;
    int contacts = 0;
    serv.OnClientContact = [&contacts](TComponent*) { ++contacts; };
    serv.Loaded();
    LoopbackClient peer(serv.LocalPort());
    QVERIFY(peer.Send(Frame("alice", "hi")));
    // Its worker ends at once and the connection goes without a reply.
    QTRY_VERIFY_WITH_TIMEOUT(peer.HasEnded(), Bound);
    QCOMPARE(peer.Received(), QByteArray());
    QCOMPARE(contacts, 1);
    QTRY_COMPARE_WITH_TIMEOUT(serv.ConnectionCount(), size_t(0), Bound);
}

void tst_listener::refusesAtTheMargin_data()
{
    QTest::addColumn<QByteArray>("address"); // the peers'
    QTest::newRow("IPv4") << QByteArray("127.0.0.1");
    QTest::newRow("IPv6") << QByteArray("::1");
    QTest::newRow("both") << QByteArray();
}

void tst_listener::refusesAtTheMargin()
{
    // Connections stop short of the soft limit: the descriptors at the top of the table are the
    // rest of the process's (the toolkit's pool threads, a post, the error box). Each connection
    // beyond is taken and closed at once, and the top stays as it was. Only the descriptors
    // below the limit count: one inherited above it takes no room. Over either listening
    // socket, or both in turn (the row without an address).
    QFETCH(QByteArray, address);
    constexpr int Held = 4, Refused = 3;
    Harness h;
    const int line = NumberWithFreeBelow(Held);
    const int limit = line + ReservedDescriptors();
    const int top = OpenDescriptorsBelow(limit) - OpenDescriptorsBelow(line);
    // The peers' own sockets live above the limit, so that only the listener's take room below
    // it. They connect now and wait to be accepted until the event loop runs.
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Held + Refused; ++i) {
        const char* from = !address.isEmpty() ? address.constData() : i % 2 ? "::1" : "127.0.0.1";
        peers.push_back(std::make_unique<LoopbackClient>(from, h.Port()));
        QVERIFY(peers.back()->Connected());
        QVERIFY(peers.back()->MoveAbove(limit));
    }
    LoweredDescriptorLimit lowered{rlim_t(limit)};
    QVERIFY(lowered.Lowered());

    QTRY_COMPARE_WITH_TIMEOUT(h.contacts, Held + Refused, Bound);
    // One more held when another thread closed a descriptor meanwhile (a sanitizer's own).
    const int held = int(h.serv->ConnectionCount());
    QVERIFY2(held >= Held && held < Held + Refused, QByteArray::number(held).constData());
    // One socket's peers are accepted in the order in which they connected; of two sockets,
    // either may come first.
    const auto hasEnded = [&peers] {
        return std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->HasEnded(); });
    };
    if (!address.isEmpty()) {
        for (int i = 0; i < Held + Refused; ++i) {
            const bool refused = i >= held;
            QTRY_COMPARE_WITH_TIMEOUT(peers[i]->HasEnded(), refused, Bound);
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(hasEnded(), Held + Refused - held, Bound);
    QCOMPARE(OpenDescriptorsBelow(line), line);
    QCOMPARE(OpenDescriptorsBelow(limit) - OpenDescriptorsBelow(line), top);

    // The connections held are served as ever.
    LoopbackClient& last =
        **std::find_if(peers.rbegin(), peers.rend(), [](const auto& peer) { return !peer->HasEnded(); });
    QVERIFY(last.Send(Frame("alice", "at the margin")));
    QTRY_COMPARE_WITH_TIMEOUT(last.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
    QCOMPARE(h.messages[0].msg, QByteArray("at the margin"));
    lowered.Restore();
    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->ConnectionCount(), size_t(0), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.serv->WorkerCount(), size_t(0), Bound);
}

void tst_listener::outOfDescriptors()
{
    // No descriptor left at all, not even those kept for the rest of the process: the waiting
    // connection waits (one failed accept step), and once descriptors are back it is served.
    Harness h;
    LoopbackClient peer(h.Port());
    QVERIFY(peer.Send(Frame("alice", "hi")));
    const int limit = NumberWithFreeBelow(8);
    QVERIFY(peer.MoveAbove(limit));
    LoweredDescriptorLimit lowered{rlim_t(limit)};
    QVERIFY(lowered.Lowered());
    FilledDescriptors filled; // every gap below the limit
    QTRY_COMPARE_WITH_TIMEOUT(h.contacts, 1, Bound);
    QVERIFY(!peer.HasEnded());
    filled.Release();
    lowered.Restore();

    QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(1), Bound);
    QCOMPARE(h.contacts, 2);
}

void tst_listener::descriptorsComeAndGo_data()
{
    QTest::addColumn<bool>("roomAboveTheLine"); // the descriptors kept for the process are free
    QTest::newRow("no descriptor free") << false;
    QTest::newRow("free above the line only") << true;
}

void tst_listener::descriptorsComeAndGo()
{
    // While peers wait, another thread of the process opens and closes descriptors in a loop,
    // as a post's host lookup or a new pool thread would. With room above the line, every peer
    // is refused; with no descriptor free at all, they wait without the listener spinning on
    // the full table (its accept steps stay as few as the peers), and are served once
    // descriptors are back.
    QFETCH(bool, roomAboveTheLine);
    constexpr int Peers = 16, Rounds = 20000;
    Harness h;
    const int line = NumberWithFreeBelow(1);
    const int limit = line + ReservedDescriptors();
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Peers; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(h.Port()));
        QVERIFY(peers.back()->Send(Frame("p" + QByteArray::number(i), "hi")));
        QVERIFY(peers.back()->MoveAbove(limit));
    }
    // The thread starts while descriptors are to be had, churns once none is left, and ends
    // once they are back (a sanitizer's look at the thread's state needs a descriptor).
    std::atomic<int> stage{0}; // 1: started, 2: churn, 3: churned, 4: end
    std::thread churn([&stage] {
        stage = 1;
        stage.notify_all();
        stage.wait(1);
        for (int i = 0; i < Rounds && stage == 2; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::this_thread::yield();
            if (fd >= 0)
                ::close(fd);
        }
        int expected = 2;
        if (stage.compare_exchange_strong(expected, 3))
            stage.notify_all();
        for (int now; (now = stage.load()) != 4;)
            stage.wait(now);
    });
    const auto endChurn = [&] {
        if (!churn.joinable())
            return;
        stage = 4;
        stage.notify_all();
        churn.join();
    };
    auto endChurnOnFailure = qScopeGuard(endChurn);
    stage.wait(0);

    LoweredDescriptorLimit lowered{rlim_t(limit)};
    QVERIFY(lowered.Lowered());
    FilledDescriptors below(line - OpenDescriptorsBelow(line));
    QCOMPARE(OpenDescriptorsBelow(line), line);
    FilledDescriptors above(roomAboveTheLine ? 0 : -1);
    stage = 2;
    stage.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(stage.load(), 3, 60000);
    if (roomAboveTheLine) {
        for (const auto& peer : peers)
            QTRY_VERIFY_WITH_TIMEOUT(peer->HasEnded(), Bound);
        QCOMPARE(h.contacts, Peers);
    }
    QVERIFY2(h.contacts <= Peers + 4, QByteArray::number(h.contacts).constData());
    above.Release();
    below.Release();
    lowered.Restore();
    endChurn();

    for (const auto& peer : peers)
        QTRY_VERIFY_WITH_TIMEOUT(peer->Received() == frame::Reply() || peer->HasEnded(), Bound);
    // A peer has its reply before its event has been handed over to this thread.
    QTRY_COMPARE_WITH_TIMEOUT(h.messages.size(), size_t(roomAboveTheLine ? 0 : Peers), Bound);
    QVERIFY2(h.contacts <= 2 * Peers + 4, QByteArray::number(h.contacts).constData());
}

void tst_listener::stopsShortOfTheTaskLimit_data()
{
    QTest::addColumn<bool>("countedAtTheStart"); // the limit is there when the listener counts
    QTest::newRow("a limit counted at the start") << true;
    QTest::newRow("a limit set later, found at the first thread that cannot start") << false;
}

void tst_listener::stopsShortOfTheTaskLimit()
{
    // The process under a task limit of its own cgroup, with idle peers beyond it. Workers stop
    // short of it by the kept-back share: at once when the listener counted the limit at its
    // start, at the first thread that cannot be made otherwise, from which on the share comes
    // back as connections end. Connections beyond are refused; once peers have gone, new ones
    // are served up to the same cap.
    QFETCH(bool, countedAtTheStart);
    constexpr int Room = 60, Beyond = 12;
    PidsCgroup group;
    if (const QByteArray why = group.EnterAndShowTheLimitBites(); !why.isEmpty())
        QSKIP(why.constData());
    QVERIFY(group.SetMax(PidsCgroup::NoLimit));

    std::unique_ptr<Harness> h;
    if (!countedAtTheStart)
        h = std::make_unique<Harness>();
    const long max = group.Current() + Room;
    QVERIFY(group.SetMax(max));
    if (countedAtTheStart)
        h = std::make_unique<Harness>();
    const int kept = TaskBudget::Reserved().Total();
    QVERIFY(kept + 4 < Room);

    std::vector<std::unique_ptr<LoopbackClient>> peers;
    const auto settled = [&] {
        const int ended = int(std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->HasEnded(); }));
        return int(h->serv->ConnectionCount()) + ended == int(peers.size());
    };
    for (int i = 0; i < Room + Beyond; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(h->Port()));
        QVERIFY(peers.back()->Connected());
    }
    QTRY_VERIFY_WITH_TIMEOUT(settled(), Bound);
    const int held = int(h->serv->ConnectionCount());
    QVERIFY2(held > kept + 3 && held <= Room, QByteArray::number(held).constData());
    for (int i = 0; i < Room + Beyond; ++i)
        QCOMPARE(peers[i]->HasEnded(), i >= held);
    if (countedAtTheStart)
        QVERIFY2(max - group.Current() >= kept, QByteArray::number(group.Current()).constData());
    QVERIFY(peers[held - 1]->Send(Frame("alice", "at the limit")));
    QTRY_COMPARE_WITH_TIMEOUT(peers[held - 1]->Received(), frame::Reply(), Bound);

    // Peers go, and as many more come, and some besides: the listener takes them up to its cap
    // and leaves the share to the rest of the process.
    const int released = kept + 3;
    peers.erase(peers.begin(), peers.begin() + released);
    peers.resize(size_t(held - released)); // the refused ones go too
    QTRY_COMPARE_WITH_TIMEOUT(int(h->serv->ConnectionCount()), held - released, Bound);
    // A worker counts until its thread has been joined: until then its task is not free.
    QTRY_COMPARE_WITH_TIMEOUT(int(h->serv->WorkerCount()), held - released, Bound);
    for (int i = 0; i < released + 3; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(h->Port()));
        QVERIFY(peers.back()->Connected());
    }
    QTRY_VERIFY_WITH_TIMEOUT(settled(), Bound);
    const int cap = countedAtTheStart ? held : held - kept;
    QCOMPARE(int(h->serv->ConnectionCount()), cap);
    QVERIFY2(max - group.Current() >= kept, QByteArray::number(group.Current()).constData());
    LoopbackClient& newest = *peers[size_t(cap - 1)];
    QVERIFY(!newest.HasEnded());
    QVERIFY(newest.Send(Frame("bob", "after")));
    QTRY_COMPARE_WITH_TIMEOUT(newest.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h->messages.size(), size_t(2), Bound);

    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(h->serv->ConnectionCount(), size_t(0), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(h->serv->WorkerCount(), size_t(0), Bound);
}

QTEST_GUILESS_MAIN(tst_listener)
#include "tst_listener.moc"
