// The window's listener on port 6711, reached by loopback peers: a frame shows as a line of
// the transcript (on a port that a test gives, too), a taken port changes nothing for the
// window, closing the window with connections open ends them all, and at the descriptor limit
// and at a task limit the window goes on. Runs in a network of its own where it can; skips
// where port 6711 is not free.

#include "app/errordisplay.h"
#include "app/uDirlako.h"
#include "platform/reverselookup.h"
#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "system/taskbudget.h"
#include "tests/support/descriptors.h"
#include "tests/support/fakepeer.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tests/support/loopbackclient.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/pidscgroup.h"
#include "tests/support/programport.h"
#include "tests/support/recording.h"
#include "tests/support/windowprobe.h"

#include <QApplication>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int Bound = 15000;

// A listening socket on 0.0.0.0:6711, or -1 when the port is taken.
int Occupy()
{
    return BoundSocket({.host = htonl(INADDR_ANY), .port = ProgramPort, .backlog = 8, .reuseAddress = true});
}

QString Transcript(TDirlako& w)
{
    return WindowProbe(w).Memo()->Model().Text();
}

// The threads of the toolkit's global pool alive in this process, by the name it gives them.
int PoolThreads()
{
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("Thread (pooled)"))
            ++count;
    }
    return count;
}

// Makes the global pool run as many threads at once as it may: each task waits until all have
// started. A thread that cannot start ends the process. (Not QThreadPool::waitForDone: it ends
// the pool's threads as well.)
bool FillThePool()
{
    QThreadPool& pool = *QThreadPool::globalInstance();
    const int threads = pool.maxThreadCount();
    auto started = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < threads; ++i)
        pool.start([started, ended, threads] {
            ++*started;
            started->notify_all();
            for (int now; (now = started->load()) < threads;)
                started->wait(now);
            ++*ended;
        });
    return QTest::qWaitFor([&] { return ended->load() == threads; }, Bound);
}

} // namespace

class tst_listener_window : public QObject {
    Q_OBJECT
public:
    // Before the application: the window's port 6711 in a network of the test's own.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void init();
    void frameShowsAsTranscriptLine_data();
    void frameShowsAsTranscriptLine();
    void portTakenChangesNothingForTheWindow();
    void closingWithConnectionsOpen();
    void atTheDescriptorMargin_data();
    void atTheDescriptorMargin();
    void atTheTaskLimit_data();
    void atTheTaskLimit();
};

void tst_listener_window::init()
{
    const int probe = Occupy();
    if (probe < 0)
        QSKIP("port 6711 is taken (a running copy?): the window cannot listen on it here");
    ::close(probe);
}

void tst_listener_window::frameShowsAsTranscriptLine_data()
{
    QTest::addColumn<bool>("programsPort"); // the window made as the program makes it, or on any free port
    QTest::newRow("the program's port") << true;
    QTest::newRow("any free port") << false;
}

void tst_listener_window::frameShowsAsTranscriptLine()
{
    QFETCH(bool, programsPort);
    const auto made = programsPort ? std::make_unique<TDirlako>() : std::make_unique<TDirlako>(AnyFreePort);
    TDirlako& w = *made;
    w.show();
    // Both families on the one port.
    WindowProbe probe(w);
    const int port = probe.NMMSGServ().LocalPort();
    if (programsPort)
        QCOMPARE(port, ProgramPort);
    else
        QVERIFY(port > 0 && port != ProgramPort);
    if (probe.NMMSGServ().LocalPort(AF_INET6) != 0)
        QCOMPARE(probe.NMMSGServ().LocalPort(AF_INET6), port);
    LoopbackClient peer(port);
    QVERIFY(peer.Connected());
    QVERIFY(peer.Send("0005alice0002hi"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Transcript(w), QStringLiteral("alice > hi\r\n"), Bound);

    // A malformed frame shows nothing; the next one shows after the first.
    LoopbackClient bad(port);
    QVERIFY(bad.Send("abcd"));
    QTRY_VERIFY_WITH_TIMEOUT(bad.HasEnded(), Bound);
    LoopbackClient next(port);
    QVERIFY(next.Send(Frame("bob", "ok")));
    QTRY_COMPARE_WITH_TIMEOUT(Transcript(w), QStringLiteral("alice > hi\r\nbob > ok\r\n"), Bound);
}

void tst_listener_window::portTakenChangesNothingForTheWindow()
{
    const int other = Occupy();
    QVERIFY(other >= 0);
    {
        TDirlako w; // opens normally
        QVERIFY(w.windowTitle().startsWith(QStringLiteral("Dirlako!")));
        {
            // Connections to the port reach the other listener.
            LoopbackClient peer(ProgramPort);
            QVERIFY(peer.Send("0005alice0002hi"));
            pollfd p{other, POLLIN, 0};
            QCOMPARE(::poll(&p, 1, Bound), 1);
            const int accepted = ::accept(other, nullptr, nullptr);
            QVERIFY(accepted >= 0);
            ::close(accepted);
        }
        // The window listens on neither family: the IPv6 port, free, stays free.
        QVERIFY(!LoopbackClient("::1", ProgramPort).Connected());
        // And sending still works.
        FakePeer receiver(FakePeer::Mode::Reply);
        WindowProbe p(w);
        p.NMMsg().Port = receiver.Port();
        p.eHablar()->setText(QStringLiteral("127.0.0.1"));
        p.eMsg()->setText(QStringLiteral("still sending"));
        QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(receiver.Frames().size(), size_t(1), Bound);
        QCOMPARE(Transcript(w), QStringLiteral("still sending\r\n"));
    }
    ::close(other);
}

void tst_listener_window::closingWithConnectionsOpen()
{
    auto w = std::make_unique<TDirlako>();
    w->show();
    LoopbackClient idle(ProgramPort);
    LoopbackClient halfway(ProgramPort);
    QVERIFY(halfway.Send("0005alice0005he"));
    LoopbackClient waiting(ProgramPort);
    QVERIFY(waiting.Send("0005alice0002hi"));
    QTRY_COMPARE_WITH_TIMEOUT(Transcript(*w), QStringLiteral("alice > hi\r\n"), Bound);
    QVERIFY(idle.Connected() && !idle.HasEnded() && !halfway.HasEnded());

    w->close();
    w.reset();
    for (LoopbackClient* peer : {&idle, &halfway, &waiting})
        QTRY_VERIFY_WITH_TIMEOUT(peer->HasEnded(), Bound);
    QCOMPARE(halfway.Received(), QByteArray());

    // The port is free at once for the next copy.
    const int again = Occupy();
    QVERIFY(again >= 0);
    ::close(again);
}

void tst_listener_window::atTheDescriptorMargin_data()
{
    QTest::addColumn<bool>("poolExpired");     // the pool's threads gone before the flood
    QTest::addColumn<bool>("closeAfterReply"); // the last sender closes right after its reply
    // The reverse lookup of the sender's address, which starts with the line, has ended before
    // the window posts; otherwise it may run beside the post.
    QTest::addColumn<bool>("lookupEnded");
    QTest::newRow("pool threads alive") << false << false << false;
    QTest::newRow("pool threads expired") << true << false << false;
    QTest::newRow("pool threads expired, the sender closes after the reply") << true << true << false;
    QTest::newRow("the sender's address looked up at the margin") << false << false << true;
    QTest::newRow("pool threads expired, the sender's address looked up") << true << false << true;
}

void tst_listener_window::atTheDescriptorMargin()
{
    // Peers fill the descriptor table up to where the listener stops taking connections. From
    // there on the window still paints (the toolkit's pool threads each need a descriptor as
    // they start), posts, shows its error box and starts the messenger command.
    QFETCH(bool, poolExpired);
    QFETCH(bool, closeAfterReply);
    QFETCH(bool, lookupEnded);
    constexpr int Held = 3, Refused = 2;
    QThreadPool& pool = *QThreadPool::globalInstance();
    const int expiry = pool.expiryTimeout();
    QStringList boxes;
    errordisplay::SetBoxHook([&boxes](QMessageBox& box) {
        boxes << box.text();
        QTimer::singleShot(0, &box, [&box] { box.done(0); });
    });
    auto restore = qScopeGuard([&pool, expiry] {
        errordisplay::SetBoxHook({});
        pool.setExpiryTimeout(expiry);
    });

    RecorderFolders folders(QStringLiteral(ARGV_RECORDER));
    QVERIFY(folders.IsValid());
    QVERIFY(folders.Place(QStringLiteral("WINNT/SYSTEM32/NET.EXE")));
    FakePeer receiver(FakePeer::Mode::Reply);
    TDirlako w;
    w.SetSystemRoot(folders.SystemRoot());
    w.show();
    WindowProbe p(w);

    // The pool at its largest, its threads then kept or let go (a short expiry instead of the
    // toolkit's 30 s).
    if (poolExpired)
        pool.setExpiryTimeout(1);
    QVERIFY(FillThePool());
    if (poolExpired)
        QTRY_COMPARE_WITH_TIMEOUT(PoolThreads(), 0, Bound);
    // The pool's descriptors went with its threads, below others that stay open: the gaps they
    // left are taken, so that the room above the line is free, as in a table that connections
    // have filled from the bottom.
    FilledDescriptors gaps(GapsBelowTheTop());

    // Only the descriptors below the limit count: the peers' own sockets are moved above it.
    const int line = NumberWithFreeBelow(Held);
    const int limit = line + ExpectedMargin();
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Held + Refused; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(ProgramPort));
        QVERIFY(peers.back()->Connected());
        QVERIFY(peers.back()->MoveAbove(limit));
    }
    LoweredDescriptorLimit lowered{rlim_t(limit)};
    QVERIFY(lowered.Lowered());
    const auto ended = [&peers] {
        return int(std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->HasEnded(); }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(int(p.NMMSGServ().ConnectionCount()) + ended(), Held + Refused, Bound);
    // One more held when another thread closed a descriptor meanwhile (a sanitizer's own).
    const int held = int(p.NMMSGServ().ConnectionCount());
    QVERIFY2(held >= Held && held < Held + Refused, QByteArray::number(held).constData());
    for (int i = 0; i < Held + Refused; ++i)
        QCOMPARE(peers[i]->HasEnded(), i >= held);

    // A line over the last connection held is shown and painted.
    LoopbackClient& last = *peers[held - 1];
    QVERIFY(last.Send(Frame("alice", "at the margin")));
    QTRY_COMPARE_WITH_TIMEOUT(last.Received(), frame::Reply(), Bound);
    if (closeAfterReply)
        last.Close();
    QTRY_COMPARE_WITH_TIMEOUT(Transcript(w), QStringLiteral("alice > at the margin\r\n"), Bound);
    if (lookupEnded)
        QTRY_COMPARE_WITH_TIMEOUT(p.Names().Lookups().Answered(), 1, Bound);
    w.repaint();
    QVERIFY(FillThePool());

    // The window's own post, to a host name.
    p.NMMsg().Port = receiver.Port();
    p.eHablar()->setText(QStringLiteral("localhost"));
    p.eMsg()->setText(QStringLiteral("from the margin"));
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.Frames().size(), size_t(1), Bound);
    // The error box.
    p.eHablar()->setText(QStringLiteral("0.0.0.0"));
    p.eMsg()->setText(QStringLiteral("nowhere"));
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(boxes, QStringList{QStringLiteral("Null Remote Address.")}, Bound);
    // The messenger command.
    QTest::mouseClick(p.bEp(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(Recordings(folders.Records()).size(), 1, Bound);
    w.repaint();
    QVERIFY(FillThePool());

    // Once the peers have gone, service goes on.
    lowered.Restore();
    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(p.NMMSGServ().ConnectionCount(), size_t(0), Bound);
    LoopbackClient next(ProgramPort);
    QVERIFY(next.Send(Frame("bob", "after")));
    QTRY_VERIFY_WITH_TIMEOUT(Transcript(w).endsWith(QStringLiteral("bob > after\r\n")), Bound);
    // The lookup ended too, and its thread with it.
    QTRY_VERIFY_WITH_TIMEOUT(p.Names().Lookups().Answered() >= 1 && !p.Names().Lookups().Running(), Bound);
}

void tst_listener_window::atTheTaskLimit_data()
{
    QTest::addColumn<QByteArray>("last");      // the text of the last line
    QTest::addColumn<bool>("closeAfterReply"); // each sender closes right after its reply
    QTest::newRow("short lines") << QByteArray("the last one") << false;
    QTest::newRow("a line that brings up the scroll bar") << QByteArray("palabra ").repeated(120) << false;
    QTest::newRow("the senders close after their replies") << QByteArray("the last one") << true;
}

void tst_listener_window::atTheTaskLimit()
{
    // The process under a task limit of its own cgroup, with idle peers beyond it: the workers
    // stop short of it, and lines over the last connections held are shown and painted (the
    // painting hands work to the toolkit's pool, which could not start a thread there), posts
    // still look names up, and once the peers have gone service goes on.
    QFETCH(QByteArray, last);
    QFETCH(bool, closeAfterReply);
    constexpr int Room = 120, Beyond = 40, Lines = 6;
    FakePeer receiver(FakePeer::Mode::Reply);
    PidsCgroup group;
    if (const QByteArray why = group.EnterAndShowTheLimitBites(); !why.isEmpty())
        QSKIP(why.constData());
    const long max = group.Current() + Room;
    QVERIFY(group.SetMax(max));

    TDirlako w;
    w.show();
    WindowProbe p(w);
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (int i = 0; i < Room + Beyond; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(ProgramPort));
        QVERIFY(peers.back()->Connected());
    }
    const auto ended = [&peers] {
        return int(std::count_if(peers.begin(), peers.end(), [](const auto& peer) { return peer->HasEnded(); }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(int(p.NMMSGServ().ConnectionCount()) + ended(), Room + Beyond, Bound);
    const int held = int(p.NMMSGServ().ConnectionCount());
    QVERIFY2(held > Lines && held < Room, QByteArray::number(held).constData());
    for (int i = 0; i < Room + Beyond; ++i)
        QCOMPARE(peers[i]->HasEnded(), i >= held);
    // What the rest of the program may need is still there.
    QVERIFY2(max - group.Current() >= TaskBudget::Reserved(ReverseLookupThreads).Total(), QByteArray::number(group.Current()).constData());

    // Lines over the last connections held, each shown and painted before the next comes.
    QString shown;
    for (int i = 0; i < Lines; ++i) {
        LoopbackClient& peer = *peers[held - Lines + i];
        const QByteArray text = i == Lines - 1 ? last : "line " + QByteArray::number(i);
        QVERIFY(peer.Send(Frame("alice", text)));
        QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
        if (closeAfterReply)
            peer.Close();
        shown += QStringLiteral("alice > ") + QString::fromUtf8(text) + QStringLiteral("\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(Transcript(w), shown, Bound);
        w.repaint();
    }
    if (last.size() > 100)
        QTRY_VERIFY_WITH_TIMEOUT(p.Memo()->verticalScrollBar()->isVisible(), Bound);
    w.repaint();
    QVERIFY(FillThePool());

    // A post to a host name: its lookup runs on a thread of its own.
    p.NMMsg().Port = receiver.Port();
    p.eHablar()->setText(QStringLiteral("localhost"));
    p.eMsg()->setText(QStringLiteral("from the limit"));
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.Frames().size(), size_t(1), Bound);

    // Once the peers have gone, service goes on.
    peers.clear();
    QTRY_COMPARE_WITH_TIMEOUT(p.NMMSGServ().ConnectionCount(), size_t(0), Bound);
    LoopbackClient next(ProgramPort);
    QVERIFY(next.Send(Frame("bob", "after")));
    QTRY_VERIFY_WITH_TIMEOUT(Transcript(w).endsWith(QStringLiteral("bob > after\r\n")), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(next.Received(), frame::Reply(), Bound);
}

QTEST_MAIN(tst_listener_window)
#include "tst_listener_window.moc"
