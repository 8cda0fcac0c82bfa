// The sender: one post per connection against loopback peers, its failures, its status
// texts and its waits.

#include "platform/socketaddress.h"
#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "system/exceptions.h"
#include "tests/support/fakepeer.h"
#include "tests/support/loopback.h"
#include "tests/support/nameserver.h"
#include "tests/support/ownnamespaces.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A loopback port on which nothing listens (over IPv6 on ::1 when ipv6 is given).
int ClosedPort(const char* ipv6 = nullptr)
{
    const int fd = BoundSocket({.ipv6 = ipv6, .backlog = -1});
    const int port = LocalPort(fd);
    ::close(fd);
    return port;
}

// A listener that never accepts, whose queue is full: further connection attempts go
// unanswered. On 127.0.0.1, or on the IPv6 address given.
struct FullListener {
    int listenFd = -1;
    int port = 0;
    std::vector<int> queued;

    explicit FullListener(const char* ipv6 = nullptr)
    {
        listenFd = BoundSocket({.ipv6 = ipv6, .backlog = 0});
        port = LocalPort(listenFd);
        const sockaddr_storage a = SocketAddressOf(ipv6 ? ipv6 : "127.0.0.1", port);
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&a), AddressLength(a));
            queued.push_back(fd);
        }
    }
    ~FullListener()
    {
        for (int fd : queued)
            ::close(fd);
        ::close(listenFd);
    }
};

// A listener whose queue one connection fills and that accepts only when told: the system
// drops the first SYN of a connection attempt to it, and the attempt gets through with the
// retry that comes a second later, once MakeRoom() has taken the queued one away.
struct SlowListener {
    int listenFd = -1;
    int port = 0;
    int queued = -1;
    int served = -1;
    bool full = false;

    SlowListener()
    {
        sockaddr_in a{};
        listenFd = BoundSocket({.backlog = 0}, &a);
        port = ntohs(a.sin_port);
        queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(queued, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{listenFd, POLLIN, 0};
        full = ::poll(&p, 1, 15000) == 1;
    }
    ~SlowListener()
    {
        for (int fd : {queued, served, listenFd})
            if (fd >= 0)
                ::close(fd);
    }
    void MakeRoom() { ::close(::accept(listenFd, nullptr, nullptr)); }
    // Accepts the connection that got through and replies to it.
    void Reply()
    {
        served = ::accept(listenFd, nullptr, nullptr);
        ::send(served, frame::Reply().constData(), frame::ReplyBytes, MSG_NOSIGNAL);
    }
};

// Counts the socket notifications that reach objects of this thread while it lives.
class NotifierActivations : public QObject {
public:
    NotifierActivations() { QCoreApplication::instance()->installEventFilter(this); }
    int count = 0;
    std::function<void()> onFirst;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::SockAct && ++count == 1 && onFirst)
            onFirst();
        return false;
    }
};

// A sender whose socket a test can watch.
class ProbeMsg : public TNMMsg {
public:
    ProbeMsg() : TNMMsg(nullptr) {}
    using TPowersock::Socket;
};

// Waits, bounded, until poll() reports one of events (or an error or hang-up) on fd.
bool WaitFor(int fd, short events)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 15000) == 1;
}

// The family of a socket (0 when it is none).
int FamilyOf(int fd)
{
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 ? a.ss_family : 0;
}

// Whether a socket can be bound to the address of this machine's.
bool AddressUsable(const char* ipv6)
{
    const int fd = BoundSocket({.ipv6 = ipv6, .backlog = -1});
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files).size());
}

// Posts and gives back the error text, or "" on success (the reply goes to *reply).
QByteArray PostError(TNMMsg& sender, const QByteArray& text, QByteArray* reply = nullptr,
                     const char** errorClass = nullptr)
{
    try {
        const QByteArray r = sender.Post(text);
        if (reply)
            *reply = r;
        return {};
    } catch (const Exception& e) {
        if (errorClass)
            *errorClass = e.ClassName();
        return e.Message();
    }
}

} // namespace

class tst_sender : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void frameForEmptyName();
    void zeroByteEndsTheText();
    void tooLong_data();
    void tooLong();
    void nothingListening();
    void peerGoneBeforeTheFrame_data();
    void peerGoneBeforeTheFrame();
    void noAddress_data();
    void noAddress();
    void namesResolve();
    void ipv6Addresses_data();
    void ipv6Addresses();
    void namesOverEitherFamily_data();
    void namesOverEitherFamily();
    void connectionFails_data();
    void connectionFails();
    void firstAddressOfTheAnswer_data();
    void firstAddressOfTheAnswer();
    void invalidHostHandler_data();
    void invalidHostHandler();
    void nestedPostWhileWaitingForReply();
    void nestedPostWhileConnecting();
    void nestedPostsFromOnDisconnect_data();
    void nestedPostsFromOnDisconnect();
    void connectionTimeOut();
    void waitsStayQuietUnderANestedLoop_data();
    void waitsStayQuietUnderANestedLoop();
    void nextPostForgetsTheOutcome_data();
    void nextPostForgetsTheOutcome();
    void cancelEndsReplyWait();
    void replyTimeOut_data();
    void replyTimeOut();
    void statusTexts_data();
    void statusTexts();
    void eventsAmongStatusTexts();
    void postsAgainAfterEveryOutcome();
    // Last: once the application has been told to quit, no event loop runs any more.
    void quittingEndsReplyWait();
};

void tst_sender::replies_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("fixed reply") << int(FakePeer::Mode::Reply) << frame::Reply() << QByteArray();
    QTest::newRow("other 16 bytes") << int(FakePeer::Mode::OtherReply) << FakePeer::OtherReply()
                                    << QByteArray();
    QTest::newRow("closed without reply") << int(FakePeer::Mode::Close) << QByteArray() << QByteArray();
    QTest::newRow("reset") << int(FakePeer::Mode::Reset) << QByteArray()
                           << QByteArray("10054:Connection reset by peer");
}

void tst_sender::replies()
{
    QFETCH(int, mode);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, error);
    FakePeer peer{FakePeer::Mode(mode)};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.FromName = "alice";
    int sent = 0, disconnected = 0;
    sender.OnMessageSent = [&](TComponent* s) { QCOMPARE(s, &sender); ++sent; };
    sender.OnDisconnect = [&](TComponent*) { ++disconnected; };

    QByteArray got = "unset";
    QCOMPARE(PostError(sender, "hi", &got), error);
    if (error.isEmpty())
        QCOMPARE(got, reply);
    QCOMPARE(sent, 1);
    QCOMPARE(disconnected, 1); // the disconnect runs before an error is raised
    QVERIFY(!sender.Connected());
    QTRY_COMPARE(peer.Frames().size(), size_t(1));
    QCOMPARE(peer.Frames().front(), QByteArray("0005alice0002hi"));
}

void tst_sender::frameForEmptyName()
{
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    QCOMPARE(PostError(sender, "hi"), QByteArray());
    QCOMPARE(PostError(sender, ""), QByteArray());
    QCOMPARE(PostError(sender, "   "), QByteArray());
    QTRY_COMPARE(peer.Frames().size(), size_t(3));
    QCOMPARE(peer.Frames()[0], QByteArray("00000002hi"));
    QCOMPARE(peer.Frames()[1], QByteArray("00000000"));
    QCOMPARE(peer.Frames()[2], QByteArray("00000003   "));
}

void tst_sender::zeroByteEndsTheText()
{
    // The write stops at a zero byte; the length field must count what is written, or the
    // frame would promise bytes that never come.
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.FromName = QByteArray("bo\0b", 4);
    QCOMPARE(PostError(sender, QByteArray("ab\0cd", 5)), QByteArray());
    QTRY_COMPARE(peer.Frames().size(), size_t(1));
    QCOMPARE(peer.Frames().front(), QByteArray("0002bo0002ab"));
}

void tst_sender::tooLong_data()
{
    QTest::addColumn<int>("nameBytes");
    QTest::addColumn<int>("textBytes");
    QTest::addColumn<bool>("refused");
    QTest::newRow("text of 9999") << 5 << 9999 << false;
    QTest::newRow("text of 10000") << 5 << 10000 << true;
    QTest::newRow("name of 10000") << 10000 << 2 << true;
}

void tst_sender::tooLong()
{
    QFETCH(int, nameBytes);
    QFETCH(int, textBytes);
    QFETCH(bool, refused);
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.FromName = QByteArray(nameBytes, 'n');
    const char* cls = nullptr;
    const QByteArray error = PostError(sender, QByteArray(textBytes, 't'), nullptr, &cls);
    if (refused) {
        QCOMPARE(error, QByteArray("Message too long"));
        QCOMPARE(cls, "ESockError");
        QCOMPARE(peer.Connections(), 0);
    } else {
        QCOMPARE(error, QByteArray());
        QTRY_COMPARE(peer.Frames().size(), size_t(1));
        QCOMPARE(peer.Frames().front().size(), 8 + nameBytes + textBytes);
        QVERIFY(peer.Frames().front().mid(4 + nameBytes).startsWith("9999"));
    }
}

void tst_sender::nothingListening()
{
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = ClosedPort();
    QStringList events;
    sender.OnConnectionFailed = [&](TComponent*) { events << "failed"; };
    sender.OnConnect = [&](TComponent*) { events << "connect"; };
    sender.OnMessageSent = [&](TComponent*) { events << "sent"; };
    const char* cls = nullptr;
    QCOMPARE(PostError(sender, "hi", nullptr, &cls), QByteArray("Connection Failed"));
    QCOMPARE(cls, "ESockError");
    QCOMPARE(events, QStringList{"failed"});
    QVERIFY(!sender.Connected());
}

void tst_sender::peerGoneBeforeTheFrame_data()
{
    // The peer goes once the connection is there, before the frame, and either way the
    // post reports the reset that follows.
    QTest::addColumn<bool>("reset");
    // The first piece reaches a closed socket, whose side answers with a reset, which the
    // second piece meets. After the peer's orderly close Linux reports that reset as EPIPE.
    QTest::newRow("closed") << false;
    // The first piece meets the reset.
    QTest::newRow("reset") << true;
}

void tst_sender::peerGoneBeforeTheFrame()
{
    QFETCH(bool, reset);
    const int listenFd = BoundSocket({.backlog = 1});
    ProbeMsg sender;
    sender.Host = "127.0.0.1";
    sender.Port = LocalPort(listenFd);
    sender.ReportLevel = 8;
    sender.OnConnect = [&](TComponent*) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (reset) {
            const linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        QVERIFY(WaitFor(sender.Socket(), POLLRDHUP));
    };
    int writes = 0;
    sender.OnStatus = [&](TComponent*, const QByteArray& s) {
        if (s == "Write" && ++writes == 2)
            QVERIFY(WaitFor(sender.Socket(), 0)); // the peer's reset has arrived
    };
    int disconnected = 0;
    sender.OnDisconnect = [&](TComponent*) { ++disconnected; };
    QCOMPARE(PostError(sender, "hi"), QByteArray("10054:Connection reset by peer"));
    QCOMPARE(disconnected, 1);
    QVERIFY(!sender.Connected());
    ::close(listenFd);
}

void tst_sender::noAddress_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0");
    QTest::newRow("unknown name") << QByteArray("no such host.invalid");
    QTest::newRow("::") << QByteArray("::");
    QTest::newRow("[::]") << QByteArray("[::]");
    QTest::newRow("IPv6 on an interface not here") << QByteArray("fe80::1%nosuch0");
    QTest::newRow("IPv6 malformed") << QByteArray("2001:db8::7::1");
    QTest::newRow("IPv6 with a port") << QByteArray("[::1]:6711");
}

void tst_sender::noAddress()
{
    QFETCH(QByteArray, host);
    TNMMsg sender(nullptr);
    sender.Host = host;
    sender.ReportLevel = 8;
    QList<QByteArray> status;
    sender.OnStatus = [&](TComponent*, const QByteArray& s) { status << s; };
    bool resolved = false;
    sender.OnHostResolved = [&](TComponent*) { resolved = true; };
    QCOMPARE(PostError(sender, "hi"), QByteArray("Null Remote Address"));
    QVERIFY(!resolved);
    const bool lookedUp = status.contains("Timer On");
    QCOMPARE(lookedUp, host == "no such host.invalid");
    QCOMPARE(status.mid(0, 2), (QList<QByteArray>{"Connecting", "Resolve Host"}));
}

void tst_sender::namesResolve()
{
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "localhost";
    sender.Port = peer.Port();
    int resolved = 0;
    sender.OnHostResolved = [&](TComponent*) { ++resolved; };
    QCOMPARE(PostError(sender, "hi"), QByteArray());
    QCOMPARE(resolved, 1);
    // A dotted address is taken as it is, without a lookup.
    sender.Host = "127.0.0.1";
    QCOMPARE(PostError(sender, "hi"), QByteArray());
    QCOMPARE(resolved, 1);
}

void tst_sender::firstAddressOfTheAnswer_data()
{
    // The peer listens on 127.0.0.2 alone; two.test has two addresses.
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<QByteArrayList>("nameServerAnswer"); // when two.test is not in hosts
    QTest::addColumn<QByteArray>("error");
    // Sorting by RFC 6724 would put 127.0.0.1 first (the longer prefix shared with the source).
    QTest::newRow("hosts: 127.0.0.2 first")
        << QByteArray("127.0.0.2 two.test\n127.0.0.1 two.test\n") << QByteArrayList{} << QByteArray();
    QTest::newRow("name server: 127.0.0.2 first")
        << QByteArray() << QByteArrayList{"127.0.0.2", "127.0.0.1"} << QByteArray();
    // Sorting would put an address without a route last. Further addresses are never tried.
    QTest::newRow("hosts: unreachable first")
        << QByteArray("10.1.2.3 two.test\n127.0.0.2 two.test\n") << QByteArrayList{}
        << QByteArray("Connection Failed");
}

void tst_sender::firstAddressOfTheAnswer()
{
    QFETCH(QByteArray, hosts);
    QFETCH(QByteArrayList, nameServerAnswer);
    QFETCH(QByteArray, error);
    if (!InOwnNamespaces())
        return RunInOwnNamespaces("127.0.0.1 localhost\n" + hosts);
    NameServer names;
    QVERIFY(names.Listening());
    FakePeer peer(FakePeer::Mode::Reply, htonl(0x7f000002));
    TNMMsg sender(nullptr);
    sender.Host = "two.test";
    sender.Port = peer.Port();
    if (!nameServerAnswer.isEmpty())
        QTimer::singleShot(0, [&] { QVERIFY(names.Answer(nameServerAnswer)); }); // during the lookup
    QCOMPARE(PostError(sender, "hi"), error);
    QCOMPARE(peer.Connections(), error.isEmpty() ? 1 : 0);
}

void tst_sender::ipv6Addresses_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("::1") << QByteArray("::1");
    QTest::newRow("in brackets") << QByteArray("[::1]");
    QTest::newRow("written out") << QByteArray("0:0:0:0:0:0:0:1");
}

void tst_sender::ipv6Addresses()
{
    // An IPv6 address is taken as written, without a lookup, as a dotted one is: the same
    // status texts, no OnHostResolved. The socket is made for IPv6 in place of the IPv4 one,
    // and for IPv4 again for the next post to a dotted address: one socket at any time.
    QFETCH(QByteArray, host);
    FakePeer peer6{FakePeer::Mode::Reply, "::1"};
    FakePeer peer4{FakePeer::Mode::Reply};
    ProbeMsg sender;
    sender.Host = host;
    sender.Port = peer6.Port();
    sender.FromName = "ana";
    sender.ReportLevel = 8;
    QByteArrayList status;
    sender.OnStatus = [&](TComponent*, const QByteArray& text) { status << text; };
    int resolved = 0;
    sender.OnHostResolved = [&](TComponent*) { ++resolved; };
    QCOMPARE(FamilyOf(sender.Socket()), AF_INET);
    const int before = OpenDescriptors();

    QByteArray reply;
    QCOMPARE(PostError(sender, "hola", &reply), QByteArray());
    QCOMPARE(reply, frame::Reply());
    QCOMPARE(resolved, 0);
    QCOMPARE(status, (QByteArrayList{"Connecting", "Resolve Host", "Timer On", "Timer Off", "Write",
                                     "Sending Buffer", "Timer On", "Timer Off", "Write", "Sending Buffer",
                                     "Timer On", "Timer Off", "Read( 16 )", "Disconnecting",
                                     "Request Close Socket"}));
    QTRY_COMPARE(peer6.Frames().size(), size_t(1));
    QCOMPARE(peer6.Frames().front(), QByteArray("0003ana0004hola"));
    QCOMPARE(FamilyOf(sender.Socket()), AF_INET6);
    // The peer closes its side once the sender has closed its own.
    QTRY_COMPARE(OpenDescriptors(), before);

    sender.Host = "127.0.0.1";
    sender.Port = peer4.Port();
    QCOMPARE(PostError(sender, "otra"), QByteArray());
    QCOMPARE(FamilyOf(sender.Socket()), AF_INET);
    QTRY_COMPARE(OpenDescriptors(), before);
    QCOMPARE(peer4.Connections(), 1);
}

void tst_sender::namesOverEitherFamily_data()
{
    // A name's first IPv4 address, if it has one; only a name with none is taken over IPv6.
    // The lookup asks for both families under the one TimeOut. The peer listens on the
    // address in the column peer alone: 127.0.0.2, or fd00:6::1, which lo gets for the test.
    // (Not ::1: an IPv4 lookup finds a name that hosts gives ::1 at 127.0.0.1.) The name
    // server is asked after hosts: first for IPv4 addresses, then for IPv6 ones when there was
    // none, and answers as many questions as the row says, with the addresses of the family
    // asked for.
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<QByteArrayList>("nameServer");
    QTest::addColumn<int>("questions");
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<int>("timeOut");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("hosts: an IPv6 address only")
        << QByteArray("fd00:6::1 the.test\n") << QByteArrayList{} << 1 << QByteArray("fd00:6::1") << 0 << QByteArray();
    // Nobody listens on the IPv6 one: were it taken, the connection would be refused.
    QTest::newRow("hosts: both, the IPv6 one first")
        << QByteArray("fd00:6::1 the.test\n127.0.0.2 the.test\n") << QByteArrayList{} << 0
        << QByteArray("127.0.0.2") << 0 << QByteArray();
    QTest::newRow("hosts: two IPv6 addresses, the first taken")
        << QByteArray("fd00:6::1 the.test\nfd00:6::2 the.test\n") << QByteArrayList{} << 1
        << QByteArray("fd00:6::1") << 0 << QByteArray();
    QTest::newRow("name server: an IPv6 address only")
        << QByteArray() << QByteArrayList{"fd00:6::1"} << 2 << QByteArray("fd00:6::1") << 0 << QByteArray();
    QTest::newRow("name server: both")
        << QByteArray() << QByteArrayList{"fd00:6::2", "127.0.0.2"} << 1 << QByteArray("127.0.0.2") << 0
        << QByteArray();
    // The IPv4 question is answered, the IPv6 one never: the one bound ends the lookup.
    QTest::newRow("name server: the IPv6 answer never comes")
        << QByteArray() << QByteArrayList{"fd00:6::1"} << 1 << QByteArray("fd00:6::1") << 300
        << QByteArray("Host Lookup Timed Out");
}

void tst_sender::namesOverEitherFamily()
{
    QFETCH(QByteArray, hosts);
    QFETCH(QByteArrayList, nameServer);
    QFETCH(int, questions);
    QFETCH(QByteArray, peer);
    QFETCH(int, timeOut);
    QFETCH(QByteArray, error);
    if (!InOwnNamespaces())
        return RunInOwnNamespaces("127.0.0.1 localhost\n" + hosts);
    NameServer names;
    QVERIFY(names.Listening());
    for (const char* address : {"fd00:6::1", "fd00:6::2"}) {
        QVERIFY(AddIPv6AddressToLo(address));
        // A new address is usable once the system has finished setting it up.
        QTRY_VERIFY_WITH_TIMEOUT(AddressUsable(address), 5000);
    }
    const bool v6 = peer.contains(':');
    std::unique_ptr<FakePeer> listening = v6 ? std::make_unique<FakePeer>(FakePeer::Mode::Reply, "fd00:6::1")
                                             : std::make_unique<FakePeer>(FakePeer::Mode::Reply, htonl(0x7f000002));
    QVERIFY(listening->Port() > 0);
    TNMMsg sender(nullptr);
    sender.Host = "the.test";
    sender.Port = listening->Port();
    sender.TimeOut = timeOut;
    int resolved = 0;
    sender.OnHostResolved = [&](TComponent*) { ++resolved; };
    QTimer::singleShot(0, [&] { // during the lookup
        for (int i = 0; i < questions; ++i)
            QVERIFY(names.Answer(nameServer));
    });
    QCOMPARE(PostError(sender, "hi"), error);
    QCOMPARE(resolved, error.isEmpty() ? 1 : 0);
    QCOMPARE(listening->Connections(), error.isEmpty() ? 1 : 0);
}

void tst_sender::connectionFails_data()
{
    // The same failures give the same texts over either family. Rows that need a network
    // without routes run in namespaces of their own (lo alone, up).
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("peer"); // "closed": nothing listens; "full": never accepts; "": none
    QTest::addColumn<QByteArray>("ipv6"); // "off": switched off in the namespace; "absent": not in the system
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("IPv4 refused") << QByteArray("127.0.0.1") << QByteArray("closed") << QByteArray()
                                  << QByteArray("Connection Failed");
    QTest::newRow("IPv6 refused") << QByteArray("::1") << QByteArray("closed") << QByteArray()
                                  << QByteArray("Connection Failed");
    QTest::newRow("IPv4 unreachable") << QByteArray("10.1.2.3") << QByteArray() << QByteArray()
                                      << QByteArray("Connection Failed");
    QTest::newRow("IPv6 unreachable") << QByteArray("2001:db8::7") << QByteArray() << QByteArray()
                                      << QByteArray("Connection Failed");
    QTest::newRow("IPv6 link-local unreachable") << QByteArray("fe80::1%lo") << QByteArray() << QByteArray()
                                                 << QByteArray("Connection Failed");
    QTest::newRow("IPv4 timed out") << QByteArray("127.0.0.1") << QByteArray("full") << QByteArray()
                                    << QByteArray("Connection Timed out");
    QTest::newRow("IPv6 timed out") << QByteArray("::1") << QByteArray("full") << QByteArray()
                                    << QByteArray("Connection Timed out");
    QTest::newRow("IPv6 switched off, loopback") << QByteArray("::1") << QByteArray() << QByteArray("off")
                                                 << QByteArray("Connection Failed");
    QTest::newRow("IPv6 switched off, ULA") << QByteArray("[fd00::2]") << QByteArray() << QByteArray("off")
                                            << QByteArray("Connection Failed");
    QTest::newRow("no IPv6 in the system") << QByteArray("::1") << QByteArray() << QByteArray("absent")
                                           << QByteArray("Connection Failed");
}

void tst_sender::connectionFails()
{
    // After the failure the next post, over IPv4, goes through.
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, peer);
    QFETCH(QByteArray, ipv6);
    QFETCH(QByteArray, error);
    if (peer.isEmpty() && !InOwnNamespaces())
        return RunInOwnNamespaces("127.0.0.1 localhost\n");
    if (ipv6 == "off")
        QVERIFY(SwitchIPv6Off());
    if (ipv6 == "absent")
        QVERIFY(MakeIPv6Absent());
    const char* loopback6 = host.contains(':') ? "::1" : nullptr;
    std::unique_ptr<FullListener> full;
    int port = 9; // nothing there: no route
    if (peer == "closed")
        port = ClosedPort(loopback6);
    if (peer == "full") {
        full = std::make_unique<FullListener>(loopback6);
        port = full->port;
    }
    TNMMsg sender(nullptr);
    sender.Host = host;
    sender.Port = port;
    sender.TimeOut = 300;
    QStringList events;
    sender.OnConnectionFailed = [&](TComponent*) { events << "failed"; };
    sender.OnConnect = [&](TComponent*) { events << "connect"; };
    const char* cls = nullptr;
    QCOMPARE(PostError(sender, "hi", nullptr, &cls), error);
    QCOMPARE(cls, "ESockError");
    QCOMPARE(events, QStringList{"failed"});
    QVERIFY(!sender.Connected());

    FakePeer peer4{FakePeer::Mode::Reply};
    sender.Host = "127.0.0.1";
    sender.Port = peer4.Port();
    QCOMPARE(PostError(sender, "again"), QByteArray());
    QCOMPARE(peer4.Connections(), 1);
}

void tst_sender::invalidHostHandler_data()
{
    QTest::addColumn<bool>("corrects");
    QTest::newRow("corrects the host") << true;
    QTest::newRow("handled without a correction") << false;
}

void tst_sender::invalidHostHandler()
{
    QFETCH(bool, corrects);
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "0.0.0.0";
    sender.Port = peer.Port();
    int calls = 0;
    sender.OnInvalidHost = [&](bool& handled) {
        ++calls;
        if (corrects)
            sender.Host = "127.0.0.1";
        handled = true;
    };
    QCOMPARE(PostError(sender, "hi"), corrects ? QByteArray() : QByteArray("Null Remote Address"));
    QCOMPARE(calls, 1);
    if (corrects)
        QTRY_COMPARE(peer.Frames().size(), size_t(1));
}

void tst_sender::nestedPostWhileWaitingForReply()
{
    FakePeer peer{FakePeer::Mode::OnRelease};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.FromName = "ana";
    QByteArray nested = "not run";
    // Runs inside the first post's wait for its reply.
    sender.OnMessageSent = [&](TComponent*) {
        QTimer::singleShot(0, [&] {
            sender.OnMessageSent = nullptr;
            nested = PostError(sender, "second");
            peer.Release();
        });
    };
    QByteArray reply;
    QCOMPARE(PostError(sender, "first", &reply), QByteArray());
    QCOMPARE(reply, frame::Reply());
    QCOMPARE(nested, QByteArray("Already connected"));
    QCOMPARE(peer.Connections(), 1);
    QCOMPARE(peer.Frames().front(), QByteArray("0003ana0005first"));
}

void tst_sender::nestedPostWhileConnecting()
{
    FullListener full;
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = full.port;
    sender.TimeOut = 300;
    QByteArray nested = "not run";
    QTimer::singleShot(0, [&] { nested = PostError(sender, "second"); });
    QCOMPARE(PostError(sender, "first"), QByteArray("Connection Timed out"));
    QCOMPARE(nested, QByteArray("Already connected"));
}

void tst_sender::nestedPostsFromOnDisconnect_data()
{
    QTest::addColumn<int>("depth");
    QTest::newRow("one") << 1;
    QTest::newRow("three") << 3;
}

void tst_sender::nestedPostsFromOnDisconnect()
{
    // Each post's disconnect raises OnDisconnect before it makes its fresh socket; a post from
    // there leaves a fresh socket of its own behind.
    QFETCH(int, depth);
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    const int before = OpenDescriptors();
    int nested = 0;
    QByteArrayList errors;
    sender.OnDisconnect = [&](TComponent*) {
        if (nested < depth) {
            ++nested;
            errors << PostError(sender, "nested");
        }
    };
    QCOMPARE(PostError(sender, "first"), QByteArray());
    QCOMPARE(errors, QByteArrayList(depth, QByteArray()));
    QTRY_COMPARE(peer.Frames().size(), size_t(depth + 1));
    // The peer closes its side of each connection once the sender has closed its own.
    QTRY_COMPARE(OpenDescriptors(), before);
    QCOMPARE(PostError(sender, "after"), QByteArray());
}

void tst_sender::connectionTimeOut()
{
    FullListener full;
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = full.port;
    sender.TimeOut = 200;
    sender.ReportLevel = 8;
    QList<QByteArray> status;
    sender.OnStatus = [&](TComponent*, const QByteArray& s) { status << s; };
    int failed = 0;
    sender.OnConnectionFailed = [&](TComponent*) { ++failed; };
    QCOMPARE(PostError(sender, "hi"), QByteArray("Connection Timed out"));
    QCOMPARE(failed, 1);
    QVERIFY(status.contains("Timer Triggered"));
    QCOMPARE(status.last(), QByteArray("Timer Off"));
}

void tst_sender::waitsStayQuietUnderANestedLoop_data()
{
    QTest::addColumn<QByteArray>("wait");
    QTest::newRow("reply") << QByteArray("reply");
    QTest::newRow("connection") << QByteArray("connection");
    QTest::newRow("lookup") << QByteArray("lookup");
}

void tst_sender::waitsStayQuietUnderANestedLoop()
{
    // A handler that runs a loop of its own (as a modal box does) inside a post's wait, and the
    // wait's event comes meanwhile: the wait takes note of it once and then leaves that loop in
    // peace. Its own loop ends once the nested one has.
    QFETCH(QByteArray, wait);
    if (wait == "lookup" && !InOwnNamespaces())
        return RunInOwnNamespaces("127.0.0.1 localhost\n");
    FakePeer peer{wait == "reply" ? FakePeer::Mode::OnRelease : FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    std::function<void()> bringTheEvent;
    std::unique_ptr<SlowListener> slow;
    std::unique_ptr<NameServer> names;
    if (wait == "reply") {
        bringTheEvent = [&] { peer.Release(); };
    } else if (wait == "connection") {
        slow = std::make_unique<SlowListener>();
        QVERIFY(slow->full);
        sender.Port = slow->port;
        bringTheEvent = [&] { slow->MakeRoom(); };
        sender.OnMessageSent = [&](TComponent*) { slow->Reply(); };
    } else {
        names = std::make_unique<NameServer>();
        QVERIFY(names->Listening());
        sender.Host = "slow.test";
        bringTheEvent = [&] { QVERIFY(names->Answer({"127.0.0.1"})); };
    }

    int activations = -1;
    const auto nestedLoop = [&] {
        QEventLoop loop;
        NotifierActivations counter;
        // Once the wait's event has come, the nested loop goes on a while before it ends.
        counter.onFirst = [&] { QTimer::singleShot(300, &loop, &QEventLoop::quit); };
        QTimer::singleShot(15000, &loop, &QEventLoop::quit); // the event never came
        bringTheEvent();
        loop.exec();
        activations = counter.count;
    };
    if (wait == "reply")
        sender.OnMessageSent = [&](TComponent*) { QTimer::singleShot(0, nestedLoop); };
    else
        QTimer::singleShot(0, nestedLoop); // runs in the post's first wait
    QByteArray reply;
    QCOMPARE(PostError(sender, "hi", &reply), QByteArray());
    QCOMPARE(reply, frame::Reply());
    QCOMPARE(activations, 1);
}

void tst_sender::nextPostForgetsTheOutcome_data()
{
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("Connection Timed out") << QByteArray("Connection Timed out");
    QTest::newRow("Host Lookup Timed Out") << QByteArray("Host Lookup Timed Out");
    QTest::newRow("Connection Canceled") << QByteArray("Connection Canceled");
}

void tst_sender::nextPostForgetsTheOutcome()
{
    // A post after one that timed out or was canceled, whose connection attempt fails at once.
    QFETCH(QByteArray, outcome);
    if (!InOwnNamespaces())
        return RunInOwnNamespaces("127.0.0.1 localhost\n");
    NameServer names; // never answers
    QVERIFY(names.Listening());
    FullListener full;
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = full.port;
    sender.TimeOut = 200;
    if (outcome == "Host Lookup Timed Out")
        sender.Host = "slow.test";
    if (outcome == "Connection Canceled") {
        sender.TimeOut = 0;
        QTimer::singleShot(0, [&] { sender.Cancel(); });
    }
    QCOMPARE(PostError(sender, "first"), outcome);

    // This network has lo alone: nothing else is reachable, and connect() says so at once.
    sender.Host = "10.1.2.3";
    int failed = 0;
    sender.OnConnectionFailed = [&](TComponent*) { ++failed; };
    QCOMPARE(PostError(sender, "second"), QByteArray("Connection Failed"));
    QCOMPARE(failed, 1);
}

void tst_sender::cancelEndsReplyWait()
{
    FakePeer peer{FakePeer::Mode::Silent};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.OnMessageSent = [&](TComponent*) { QTimer::singleShot(0, [&] { sender.Cancel(); }); };
    const char* cls = nullptr;
    QCOMPARE(PostError(sender, "hi", nullptr, &cls), QByteArray("Socket send aborted"));
    QCOMPARE(cls, "EAbortError");
    QVERIFY(!sender.Connected());
}

void tst_sender::replyTimeOut_data()
{
    QTest::addColumn<int>("replyBytes"); // what the listener sends before it goes silent
    QTest::newRow("no reply") << 0;
    QTest::newRow("half a reply") << 8;
}

void tst_sender::replyTimeOut()
{
    // A listener that takes the frame and never answers whole no longer keeps the sender
    // connected for good.
    QFETCH(int, replyBytes);
    QCOMPARE(TNMMsg(nullptr).ReplyTimeOut, 30000);
    const int listenFd = BoundSocket({.backlog = 1});
    int accepted = -1;
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = LocalPort(listenFd);
    sender.ReplyTimeOut = 200;
    sender.TimeOut = 60000; // limits the lookup and the connection attempt, not this wait
    sender.ReportLevel = 8;
    QByteArrayList status;
    sender.OnStatus = [&](TComponent*, const QByteArray& s) { status << s; };
    sender.OnMessageSent = [&](TComponent*) {
        accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        ::send(accepted, frame::Reply().constData(), size_t(replyBytes), MSG_NOSIGNAL);
    };
    int disconnected = 0;
    sender.OnDisconnect = [&](TComponent*) { ++disconnected; };
    QObject bound; // a post that would wait for good ends after a while, with another error
    QTimer::singleShot(15000, &bound, [&] { sender.Cancel(); });
    const char* cls = nullptr;
    QCOMPARE(PostError(sender, "hi", nullptr, &cls), QByteArray("10060:Connection timed out"));
    QCOMPARE(cls, "ESockError");
    QCOMPARE(disconnected, 1);
    QVERIFY(!sender.Connected());
    // No timer texts of its own: the list is that of a successful post, with the error's text.
    QCOMPARE(status, (QByteArrayList{"Connecting", "Resolve Host", "Timer On", "Timer Off", "Write",
                                     "Sending Buffer", "Timer On", "Timer Off", "Write", "Sending Buffer",
                                     "Timer On", "Timer Off", "Read( 16 )", "Looking Up Error Message",
                                     "Disconnecting", "Request Close Socket"}));
    // The listener sees the connection end.
    QVERIFY(WaitFor(accepted, POLLIN));
    ::close(accepted);
    ::close(listenFd);

    // The next post starts afresh; the limit was the reply's alone.
    sender.OnMessageSent = nullptr;
    FakePeer peer{FakePeer::Mode::Reply};
    sender.Port = peer.Port();
    QCOMPARE(PostError(sender, "again"), QByteArray());
}

void tst_sender::quittingEndsReplyWait()
{
    // Quitting the application ends every running event loop: a post must not outlive it.
    FakePeer peer{FakePeer::Mode::Silent};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.OnMessageSent = [&](TComponent*) { QTimer::singleShot(0, [] { QCoreApplication::exit(0); }); };
    QCOMPARE(PostError(sender, "hi"), QByteArray("Socket send aborted"));
    QVERIFY(!sender.Connected());
}

void tst_sender::statusTexts_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArrayList>("texts");
    QTest::newRow("0") << 0 << QByteArrayList{};
    QTest::newRow("3") << 3 << QByteArrayList{};
    QTest::newRow("4") << 4 << QByteArrayList{"Sending Buffer", "Sending Buffer", "Request Close Socket"};
    QTest::newRow("8") << 8 << QByteArrayList{
        "Connecting", "Resolve Host", "Timer On", "Timer Off", "Write", "Sending Buffer", "Timer On",
        "Timer Off", "Write", "Sending Buffer", "Timer On", "Timer Off", "Read( 16 )", "Disconnecting",
        "Request Close Socket"};
}

void tst_sender::statusTexts()
{
    QFETCH(int, level);
    QFETCH(QByteArrayList, texts);
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.ReportLevel = level;
    QByteArrayList status;
    sender.OnStatus = [&](TComponent* s, const QByteArray& text) {
        QCOMPARE(s, &sender);
        status << text;
        throw Exception("a failing status handler changes nothing");
    };
    QCOMPARE(PostError(sender, "hi"), QByteArray());
    QCOMPARE(status, texts);
}

void tst_sender::eventsAmongStatusTexts()
{
    // OnConnect is raised inside the connection wait, before its timer stops.
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    sender.Port = peer.Port();
    sender.ReportLevel = 8;
    QByteArrayList seen;
    sender.OnStatus = [&](TComponent*, const QByteArray& text) { seen << text; };
    sender.OnConnect = [&](TComponent*) { seen << "<OnConnect>"; };
    sender.OnMessageSent = [&](TComponent*) { seen << "<OnMessageSent>"; };
    sender.OnDisconnect = [&](TComponent*) { seen << "<OnDisconnect>"; };
    QCOMPARE(PostError(sender, "hi"), QByteArray());
    QCOMPARE(seen, (QByteArrayList{"Connecting", "Resolve Host", "Timer On", "<OnConnect>", "Timer Off", "Write",
                                   "Sending Buffer", "Timer On", "Timer Off", "Write", "Sending Buffer", "Timer On",
                                   "Timer Off", "<OnMessageSent>", "Read( 16 )", "Disconnecting",
                                   "Request Close Socket", "<OnDisconnect>"}));
}

void tst_sender::postsAgainAfterEveryOutcome()
{
    // After a failure, the next post starts afresh with a socket of its own.
    const int closed = ClosedPort();
    FakePeer peer{FakePeer::Mode::Reply};
    TNMMsg sender(nullptr);
    sender.Host = "127.0.0.1";
    for (int round = 0; round < 3; ++round) {
        sender.Port = closed;
        QCOMPARE(PostError(sender, "x"), QByteArray("Connection Failed"));
        sender.Port = peer.Port();
        QCOMPARE(PostError(sender, "y"), QByteArray());
        sender.Host = "";
        QCOMPARE(PostError(sender, "z"), QByteArray("Null Remote Address"));
        sender.Host = "127.0.0.1";
    }
    QTRY_COMPARE(peer.Frames().size(), size_t(3));
}

QTEST_GUILESS_MAIN(tst_sender)
#include "tst_sender.moc"
