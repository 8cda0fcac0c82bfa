// The built program as a native Wayland client (the toolkit's Wayland plugin), under a
// compositor of the test's own: weston with its headless back end, rendering in memory, on a
// socket in a runtime folder of the test's own. The window shows (seen on the compositor's
// screenshots), a received line is answered and shown, and SIGTERM ends the program in order,
// as a headless compositor has no close button to press. The program listens on port 6711.
// Without weston or the toolkit's Wayland plugin the test skips.

#include "tests/support/daemon.h"
#include "tests/support/loopbackclient.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/postonce.h"
#include "tests/support/programport.h"
#include "tests/support/runtool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLibraryInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int Bound = 20000;
const QString Socket = QStringLiteral("dirlako-test");

// Whether a client can connect to the Unix socket at path.
bool Listens(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (size_t(name.size()) >= sizeof address.sun_path)
        return false;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (s >= 0)
        ::close(s);
    return connected;
}

} // namespace

class tst_wayland : public QObject {
    Q_OBJECT
public:
    // Before the application: the program's port 6711 in a network of the test's own.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void initTestCase();
    void cleanup();
    void runsNatively();

private:
    // The compositor's screen now, or a null image.
    QImage Screenshot();
    // Pixels of the screen in the strips' colour, and in the received lines' blue.
    int StripPixels();
    int BluePixels();

    QTemporaryDir FRuntime; // the session's runtime folder: mode 0700
    std::unique_ptr<Daemon> FCompositor;
    QProcessEnvironment FEnvironment;
    QString FProgramFile;
    QProcess FProgram;
    QByteArray FSaid; // the program's standard error so far
};

void tst_wayland::initTestCase()
{
    FProgramFile = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (!QFileInfo(FProgramFile).isExecutable())
        QSKIP("the program is not built");
    if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("weston-screenshooter")).isEmpty())
        QSKIP("weston is not installed (Debian package weston)");
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    if (QDir(plugins).entryList({QStringLiteral("libqwayland-*.so")}).isEmpty())
        QSKIP("the toolkit's Wayland plugin is not installed (Debian package qt6-wayland)");
    if (LoopbackClient(ProgramPort).Connected())
        QSKIP("something listens on port 6711 already (a running copy?)");
    QVERIFY(FRuntime.isValid());
    QCOMPARE(QFileInfo(FRuntime.path()).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup |
                                                         QFile::WriteOther | QFile::ExeGroup | QFile::ExeOther),
             QFile::Permissions());

    // A Wayland session and nothing else: no X display, no session bus.
    FEnvironment = QProcessEnvironment::systemEnvironment();
    FEnvironment.remove(QStringLiteral("DISPLAY"));
    FEnvironment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    FEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), FRuntime.path());
    FEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + FRuntime.path() +
                                                                        QStringLiteral("/no-bus"));
    // The screenshooter is allowed with the debugging protocols.
    FCompositor = std::make_unique<Daemon>(
        QStringLiteral("weston"),
        QStringList{QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--use-pixman"),
                    QStringLiteral("--width=640"), QStringLiteral("--height=480"), QStringLiteral("--socket=") + Socket,
                    QStringLiteral("--idle-time=0"), QStringLiteral("--debug")},
        FEnvironment, FRuntime.path() + QStringLiteral("/weston.log"));
    QVERIFY(FCompositor->Started());
    QTRY_VERIFY_WITH_TIMEOUT(Listens(FRuntime.path() + QLatin1Char('/') + Socket), Bound);
    FEnvironment.insert(QStringLiteral("WAYLAND_DISPLAY"), Socket);
}

void tst_wayland::cleanup()
{
    if (FProgram.state() != QProcess::NotRunning) {
        FProgram.kill();
        FProgram.waitForFinished(Bound);
    }
}

QImage tst_wayland::Screenshot()
{
    QTemporaryDir folder;
    const ToolRun shot = RunTool(QStringLiteral("weston-screenshooter"), {},
                                 {.bound = Bound, .folder = folder.path(), .environment = FEnvironment});
    const QStringList files = QDir(folder.path()).entryList({QStringLiteral("*.png")});
    if (!shot.Succeeded() || files.size() != 1)
        return {};
    return QImage(folder.filePath(files.first()));
}

int tst_wayland::StripPixels()
{
    const QImage screen = Screenshot().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x)
            count += screen.pixel(x, y) == qRgb(249, 196, 70);
    return count;
}

int tst_wayland::BluePixels()
{
    const QImage screen = Screenshot().convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < screen.height(); ++y)
        for (int x = 0; x < screen.width(); ++x) {
            const QRgb p = screen.pixel(x, y);
            count += qBlue(p) > 200 && qRed(p) < 120 && qGreen(p) < 120;
        }
    return count;
}

void tst_wayland::runsNatively()
{
    QProcessEnvironment environment = FEnvironment;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dirlako.transcript.debug=true"));
    // Under the address sanitizer: the libraries below the toolkit's Wayland plugin keep no
    // frame pointers, and only a full unwind reaches the plugin's frames that the leak
    // suppressions name.
    if (environment.contains(QStringLiteral("ASAN_OPTIONS")))
        environment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) +
                                                               QStringLiteral(":fast_unwind_on_malloc=0"));
    FProgram.setProcessEnvironment(environment);
    connect(&FProgram, &QProcess::readyReadStandardError, this, [this] { FSaid += FProgram.readAllStandardError(); });
    FProgram.start(FProgramFile, {});
    QVERIFY(FProgram.waitForStarted(Bound));
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackClient(ProgramPort).Connected(), Bound);

    // The window shows: its strips are on the screen (some 3000 pixels of them at 96 dpi: 259 × 47,
    // less the controls on them).
    QTRY_VERIFY_WITH_TIMEOUT(StripPixels() > 2000, Bound);
    // Blue on the screen before the line: the desktop's and the window's icons.
    const int blue = BluePixels();

    const PostOutcome posted = PostOnce("127.0.0.1", "alice", "hola desde otra maquina");
    QVERIFY2(posted.Delivered, posted.Error.constData());
    QCOMPARE(posted.Reply, QByteArray("OK              "));
    QTRY_VERIFY_WITH_TIMEOUT(FSaid.contains("dirlako.transcript: alice > hola desde otra maquina\n"), Bound);
    // And on the screen, in blue.
    QTRY_VERIFY_WITH_TIMEOUT(BluePixels() > blue + 100, Bound);

    QCOMPARE(::kill(pid_t(FProgram.processId()), SIGTERM), 0);
    QVERIFY(FProgram.waitForFinished(Bound));
    FSaid += FProgram.readAllStandardError();
    QVERIFY2(FProgram.exitStatus() == QProcess::NormalExit, FSaid.constData());
    QCOMPARE(FProgram.exitCode(), 0);
    QVERIFY2(!FSaid.contains("Application Error"), FSaid.constData());
    // The port is free again.
    QTRY_VERIFY_WITH_TIMEOUT(!LoopbackClient(ProgramPort).Connected(), Bound);
}

QTEST_GUILESS_MAIN(tst_wayland)
#include "tst_wayland.moc"
