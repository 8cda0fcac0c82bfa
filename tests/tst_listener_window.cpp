// The window's listener on port 6711, reached by loopback peers: a frame shows as a line of
// the transcript, a taken port changes nothing for the window, and closing the window with
// connections open ends them all. Skips where port 6711 is not free.

#include "fakepeer.h"
#include "frame.h"
#include "frames.h"
#include "loopback.h"
#include "loopbackclient.h"
#include "uDirlako.h"
#include "windowprobe.h"

#include <QApplication>
#include <QTest>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int Port = 6711;
constexpr int Bound = 15000;

// A listening socket on 0.0.0.0:6711, or -1 when the port is taken.
int Occupy()
{
    return BoundSocket({.host = htonl(INADDR_ANY), .port = Port, .backlog = 8, .reuseAddress = true});
}

QString Transcript(TDirlako& w)
{
    return WindowProbe(w).Memo()->Model().Text();
}

} // namespace

class tst_listener_window : public QObject {
    Q_OBJECT
private slots:
    void init();
    void frameShowsAsTranscriptLine();
    void portTakenChangesNothingForTheWindow();
    void closingWithConnectionsOpen();
};

void tst_listener_window::init()
{
    const int probe = Occupy();
    if (probe < 0)
        QSKIP("port 6711 is taken (a running copy?): the window cannot listen on it here");
    ::close(probe);
}

void tst_listener_window::frameShowsAsTranscriptLine()
{
    TDirlako w;
    w.show();
    LoopbackClient peer(Port);
    QVERIFY(peer.Connected());
    QVERIFY(peer.Send("0005alice0002hi"));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Received(), frame::Reply(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Transcript(w), QStringLiteral("alice > hi\r\n"), Bound);

    // A malformed frame shows nothing; the next one shows after the first.
    LoopbackClient bad(Port);
    QVERIFY(bad.Send("abcd"));
    QTRY_VERIFY_WITH_TIMEOUT(bad.HasEnded(), Bound);
    LoopbackClient next(Port);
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
            LoopbackClient peer(Port);
            QVERIFY(peer.Send("0005alice0002hi"));
            pollfd p{other, POLLIN, 0};
            QCOMPARE(::poll(&p, 1, Bound), 1);
            const int accepted = ::accept(other, nullptr, nullptr);
            QVERIFY(accepted >= 0);
            ::close(accepted);
        }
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
    LoopbackClient idle(Port);
    LoopbackClient halfway(Port);
    QVERIFY(halfway.Send("0005alice0005he"));
    LoopbackClient waiting(Port);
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

QTEST_MAIN(tst_listener_window)
#include "tst_listener_window.moc"
