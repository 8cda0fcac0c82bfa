// The window asks for the user's attention when a line arrives while it is not the active
// window: once for each absence, nothing while it is active. Tested on a real X server
// (Xvfb, started here on a display of its own): a watcher on the root window sees the EWMH
// _NET_WM_STATE request for _NET_WM_STATE_DEMANDS_ATTENTION, which is what a taskbar acts on
// (or the ICCCM urgency hint in the window's WM_HINTS). Lines come from a sender on loopback
// to the window's listener on a port of its own. Without Xvfb the test skips.
//
// A window manager minimises a window by unmapping it. The test does the same, so that the
// window has nothing to repaint: a request must then reach the server without the help of a
// repaint, as it must on a desktop.

#include "protocol/NMMSG.h"
#include "tests/support/besideanother.h"
#include "tests/support/frames.h"
#include "tests/support/loopbackclient.h"
#include "tests/support/postonce.h"
#include "tests/support/step.h"
#include "app/uDirlako.h"
#include "tests/support/windowprobe.h"
#include "tests/support/xatom.h"
#include "tests/support/xvfb.h"
#include "tests/support/programport.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>

namespace {

constexpr int Bound = 10000;

Xvfb* gServer = nullptr;

// A second client of the X server: it sees what the program asks of the window manager on
// the root window, reads the program's WM_HINTS, and plays the window manager's part in
// minimising and restoring.
class Watcher {
public:
    explicit Watcher(const QByteArray& display)
    {
        FConnection = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(FConnection))
            return;
        FRoot = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(FConnection, FRoot, XCB_CW_EVENT_MASK, &mask);
        FNetWmState = Intern(FConnection, "_NET_WM_STATE");
        FDemandsAttention = Intern(FConnection, "_NET_WM_STATE_DEMANDS_ATTENTION");
        FMark = Intern(FConnection, "DIRLAKO_TEST_MARK");
        xcb_flush(FConnection);
    }
    ~Watcher() { xcb_disconnect(FConnection); }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    bool Connected() const { return !xcb_connection_has_error(FConnection); }

    void Watch(xcb_window_t window)
    {
        FWindow = window;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(FConnection, window, XCB_CW_EVENT_MASK, &mask);
        FUrgent = Urgent();
        xcb_flush(FConnection);
    }

    // The window manager's side of minimising: the window is unmapped; and of restoring.
    void Unmap()
    {
        xcb_unmap_window(FConnection, FWindow);
        xcb_flush(FConnection);
    }
    void Map()
    {
        xcb_map_window(FConnection, FWindow);
        xcb_flush(FConnection);
    }

    // Waits, with a bound and without running the program's event loop, for the next request
    // for attention. Whatever reaches the server only with the help of the program's event
    // loop does not count.
    bool WaitForRequest()
    {
        QDeadlineTimer deadline(Bound);
        while (!deadline.hasExpired()) {
            const Seen seen = Next(int(deadline.remainingTime()));
            if (seen == Seen::Request)
                return true;
            if (seen == Seen::Nothing)
                return false;
        }
        return false;
    }

    // The requests for attention that the program made before now: a mark is sent to the root
    // window through the program's own connection, behind anything that it has sent or still
    // holds, and everything up to the mark is counted.
    int RequestsUpToNow(xcb_connection_t* program)
    {
        xcb_client_message_event_t mark{};
        mark.response_type = XCB_CLIENT_MESSAGE;
        mark.format = 32;
        mark.window = FRoot;
        mark.type = FMark;
        mark.data.data32[0] = ++FMarks;
        xcb_send_event(program, 0, FRoot, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&mark));
        xcb_flush(program);
        int requests = 0;
        FMarkSeen = false;
        QDeadlineTimer deadline(Bound);
        while (!FMarkSeen && !deadline.hasExpired()) {
            const Seen seen = Next(int(deadline.remainingTime()));
            if (seen == Seen::Request)
                ++requests;
            if (seen == Seen::Nothing)
                return -1;
        }
        return FMarkSeen ? requests : -1;
    }

private:
    enum class Seen { Nothing, Request, Other };

    Seen Next(int timeout)
    {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(FConnection), &std::free);
        if (!event) {
            pollfd ready{xcb_get_file_descriptor(FConnection), POLLIN, 0};
            if (::poll(&ready, 1, timeout) != 1)
                return Seen::Nothing;
            event.reset(xcb_poll_for_event(FConnection));
            if (!event)
                return xcb_connection_has_error(FConnection) ? Seen::Nothing : Seen::Other;
        }
        switch (event->response_type & 0x7f) {
        case XCB_CLIENT_MESSAGE: {
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            if (message->type == FMark && message->data.data32[0] == FMarks) {
                FMarkSeen = true;
                return Seen::Other;
            }
            // _NET_WM_STATE: action 1 adds, 0 removes, 2 toggles; one or two properties.
            const uint32_t* data = message->data.data32;
            const bool attention = data[1] == FDemandsAttention || data[2] == FDemandsAttention;
            if (message->type == FNetWmState && message->window == FWindow && attention
                && (data[0] == 1 || data[0] == 2))
                return Seen::Request;
            return Seen::Other;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (change->window != FWindow || change->atom != XCB_ATOM_WM_HINTS)
                return Seen::Other;
            const bool was = FUrgent;
            FUrgent = Urgent();
            return FUrgent && !was ? Seen::Request : Seen::Other;
        }
        default:
            return Seen::Other;
        }
    }

    // The urgency hint of ICCCM's WM_HINTS (the flag XUrgencyHint in its first field).
    bool Urgent()
    {
        constexpr uint32_t UrgencyHint = 1u << 8;
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(FConnection, 0, FWindow, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 1);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(FConnection, cookie, nullptr), &std::free);
        if (!reply || xcb_get_property_value_length(reply.get()) < 4)
            return false;
        return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get())) & UrgencyHint;
    }

    xcb_connection_t* FConnection = nullptr;
    xcb_window_t FRoot = XCB_WINDOW_NONE;
    xcb_window_t FWindow = XCB_WINDOW_NONE;
    xcb_atom_t FNetWmState = XCB_ATOM_NONE;
    xcb_atom_t FDemandsAttention = XCB_ATOM_NONE;
    xcb_atom_t FMark = XCB_ATOM_NONE;
    uint32_t FMarks = 0;
    bool FMarkSeen = false;
    bool FUrgent = false;
};

} // namespace

class tst_attention : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void asksOnceWhileInactive();
    void asksNothingWhileActive();
    void asksAgainAfterActivation();
    void asksForALineShownInPart();

private:
    // Another window of the session takes the focus, and the program's window is minimised.
    void UserWorksElsewhere();
    // The user restores the program's window and works in it.
    void UserComesBack();
    // A line from another machine, posted to the window's listener and shown in its pane.
    void LineArrives(const QByteArray& text);
    int RequestsUpToNow() { return FWatcher->RequestsUpToNow(FX11->connection()); }

    QNativeInterface::QX11Application* FX11 = nullptr;
    std::unique_ptr<Watcher> FWatcher;
    BesideAnother FDesk;
};

void tst_attention::initTestCase()
{
    if (!gServer || gServer->Display().isEmpty())
        QSKIP("Xvfb could not be started (Debian package xvfb): no X server to test on");
    FX11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    QVERIFY(FX11 && FX11->connection());
    FWatcher = std::make_unique<Watcher>(gServer->Display());
    QVERIFY(FWatcher->Connected());
}

void tst_attention::init()
{
    STEP(FDesk.Open([this] { FWatcher->Watch(xcb_window_t(FDesk.window->winId())); }));
    // What the window did so far (mapping, activation) is no request for attention.
    QCOMPARE(RequestsUpToNow(), 0);
}

void tst_attention::cleanup()
{
    FDesk.Close();
}

void tst_attention::UserWorksElsewhere()
{
    STEP(FDesk.UserWorksElsewhere());
    FWatcher->Unmap();
    QTRY_VERIFY_WITH_TIMEOUT(!FDesk.window->windowHandle()->isExposed(), Bound);
}

void tst_attention::UserComesBack()
{
    FWatcher->Map();
    QTRY_VERIFY_WITH_TIMEOUT(FDesk.window->windowHandle()->isExposed(), Bound);
    FDesk.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FDesk.window.get()));
}

void tst_attention::LineArrives(const QByteArray& text)
{
    WindowProbe probe(*FDesk.window);
    const PostOutcome posted = PostOnce("127.0.0.1", "otra", text, probe.NMMSGServ().LocalPort());
    QVERIFY2(posted.Delivered, posted.Error.constData());
    QTRY_VERIFY_WITH_TIMEOUT(probe.Memo()->Model().Text().contains(QString::fromUtf8("otra > " + text)), Bound);
}

void tst_attention::asksOnceWhileInactive()
{
    STEP(UserWorksElsewhere());
    STEP(LineArrives("hola"));
    // The request reaches the server by itself, although the minimised window paints nothing.
    QVERIFY2(FWatcher->WaitForRequest(), "no request for attention reached the X server");
    STEP(LineArrives("sigues ahi?"));
    QCOMPARE(RequestsUpToNow(), 0);
}

void tst_attention::asksNothingWhileActive()
{
    STEP(LineArrives("hola"));
    STEP(LineArrives("que tal"));
    QCOMPARE(RequestsUpToNow(), 0);
    QVERIFY(FDesk.window->isActiveWindow());
}

void tst_attention::asksAgainAfterActivation()
{
    STEP(UserWorksElsewhere());
    STEP(LineArrives("hola"));
    QVERIFY(FWatcher->WaitForRequest());
    STEP(UserComesBack());
    STEP(LineArrives("estoy aqui"));
    QCOMPARE(RequestsUpToNow(), 0);
    // A new absence asks again.
    STEP(UserWorksElsewhere());
    STEP(LineArrives("y ahora?"));
    QVERIFY2(FWatcher->WaitForRequest(), "the second absence asked nothing");
    STEP(LineArrives("otra vez"));
    QCOMPARE(RequestsUpToNow(), 0);
}

void tst_attention::asksForALineShownInPart()
{
    STEP(UserWorksElsewhere());
    // The pane shows the text up to its zero byte and refuses the rest: the line has arrived
    // all the same. (Our own sender sends a text only up to a zero byte: the peer is raw.)
    WindowProbe probe(*FDesk.window);
    LoopbackClient peer(probe.NMMSGServ().LocalPort());
    QVERIFY(peer.Send(Frame("otra", QByteArray("hola\0adios", 10))));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Received().size(), 16, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(probe.Memo()->Model().Text().contains(QStringLiteral("otra > hola")), Bound);
    QVERIFY2(FWatcher->WaitForRequest(), "a line shown in part asked nothing");
}

int main(int argc, char* argv[])
{
    // The server outlives the application, whose connection to it closes first.
    Xvfb server;
    gServer = &server;
    server.UseForTheToolkit(true);
    QApplication app(argc, argv);
    tst_attention test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_attention.moc"
