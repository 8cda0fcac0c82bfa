// The start-up notification that the desktop entry's StartupNotify=true promises: a launcher
// that starts the program gives it a startup id (DESKTOP_STARTUP_ID) and shows a busy cursor
// or a spinning entry until the program says, once its window is up, that the start is
// complete. On X11 that is a "remove" message with the id, sent as _NET_STARTUP_INFO client
// messages to the root window. Tested with the built program on an Xvfb of the test's own,
// watched by a client that reads those messages as a launcher does. Without Xvfb the test
// skips.

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "tests/support/ownnamespaces.h"
#include "tests/support/xatom.h"
#include "tests/support/xvfb.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <poll.h>

namespace {

constexpr int Bound = 20000;

// A launcher's ear on the root window: the startup messages, each put together from its
// 20-byte pieces (the first of type _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO, one
// sender window each) up to the terminating zero byte.
class StartupWatcher {
public:
    explicit StartupWatcher(const QByteArray& display)
    {
        FConnection = xcb_connect(display.constData(), nullptr);
        if (xcb_connection_has_error(FConnection))
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(FConnection, root, XCB_CW_EVENT_MASK, &mask);
        FBegin = Intern(FConnection, "_NET_STARTUP_INFO_BEGIN");
        FMore = Intern(FConnection, "_NET_STARTUP_INFO");
        // A round trip: the server has taken the event mask before the program starts.
        std::free(xcb_get_input_focus_reply(FConnection, xcb_get_input_focus(FConnection), nullptr));
    }
    ~StartupWatcher() { xcb_disconnect(FConnection); }
    StartupWatcher(const StartupWatcher&) = delete;
    StartupWatcher& operator=(const StartupWatcher&) = delete;

    bool Connected() const { return !xcb_connection_has_error(FConnection); }

    // Waits for a message that starts with the given text, and gives it; empty if none came
    // within the bound (or the connection broke).
    QByteArray WaitFor(const QByteArray& start, int bound)
    {
        const QDeadlineTimer deadline(bound);
        while (!xcb_connection_has_error(FConnection)) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(FConnection)) {
                Take(event);
                std::free(event);
            }
            for (const QByteArray& message : std::exchange(FDone, {}))
                if (message.startsWith(start))
                    return message;
            pollfd ready{xcb_get_file_descriptor(FConnection), POLLIN, 0};
            const qint64 left = deadline.remainingTime();
            if (left <= 0 || ::poll(&ready, 1, int(left)) != 1)
                break;
        }
        return {};
    }

private:
    void Take(const xcb_generic_event_t* event)
    {
        if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
            return;
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (message->format != 8 || (message->type != FBegin && message->type != FMore))
            return;
        QByteArray& text = FPieces[message->window];
        if (message->type == FBegin)
            text.clear();
        const char* bytes = reinterpret_cast<const char*>(message->data.data8);
        const void* end = std::memchr(bytes, 0, 20);
        text.append(bytes, end ? static_cast<const char*>(end) - bytes : 20);
        if (end) {
            FDone << text;
            FPieces.erase(message->window);
        }
    }

    xcb_connection_t* FConnection = nullptr;
    xcb_atom_t FBegin = XCB_ATOM_NONE, FMore = XCB_ATOM_NONE;
    std::map<xcb_window_t, QByteArray> FPieces;
    QList<QByteArray> FDone;
};

} // namespace

class tst_startup : public QObject {
    Q_OBJECT
public:
    // Before the application: the program's port 6711 in a network of the test's own.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void initTestCase();
    void startIsCompleted();

private:
    std::unique_ptr<Xvfb> FServer;
    QByteArray FDisplay;
};

void tst_startup::initTestCase()
{
    if (QStandardPaths::findExecutable("Xvfb").isEmpty())
        QSKIP("Xvfb is not installed (Debian package xvfb)");
    FServer = std::make_unique<Xvfb>();
    FDisplay = FServer->Display();
    QVERIFY2(!FDisplay.isEmpty(), "Xvfb did not start");
}

void tst_startup::startIsCompleted()
{
    StartupWatcher watcher(FDisplay);
    QVERIFY(watcher.Connected());

    // As a launcher gives it: unique, with the time of the click that started the program.
    const QByteArray id = "dirlako-test-" + QByteArray::number(QCoreApplication::applicationPid()) + "_TIME0";
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    environment.insert("DISPLAY", QString::fromLatin1(FDisplay));
    environment.insert("DESKTOP_STARTUP_ID", QString::fromLatin1(id));
    // No session bus to talk to, and none to look for: without an address the D-Bus library
    // would try to start one through dbus-launch (whose failure leaks a buffer inside it, which
    // the leak checker of the sanitizer build reports).
    environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dirlako-test-bus");
    program.setProcessEnvironment(environment);
    // Whatever it says goes to the test's own output.
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(DIRLAKO_PROGRAM, {});
    QVERIFY(program.waitForStarted(Bound));
    auto stop = qScopeGuard([&] {
        if (program.state() == QProcess::NotRunning)
            return;
        program.terminate();
        if (!program.waitForFinished(Bound)) {
            program.kill();
            program.waitForFinished(Bound);
        }
    });

    const QByteArray message = watcher.WaitFor("remove:", Bound);
    QVERIFY2(!message.isEmpty(), "no remove message");
    QCOMPARE(message, "remove: ID=" + id);
    QCOMPARE(program.state(), QProcess::Running);

    // And the program goes on to end as it always does.
    program.terminate();
    QVERIFY(program.waitForFinished(Bound));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_startup)
#include "tst_startup.moc"
