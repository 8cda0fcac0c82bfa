// Two copies end to end: the built program runs offscreen in one network namespace, and a
// sender in this process, joined to a second namespace linked to the first by a veth pair,
// posts lines to it on port 6711; the program's standard error, with its category for shown
// lines switched on, tells that each line reached its transcript. The namespaces and the pair
// are made here and removed at the end. Needs root and `ip netns`; skips elsewhere.

#include "NMMSG.h"
#include "exceptions.h"
#include "frame.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr int Bound = 30000;

bool Ip(const QStringList& arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(Bound) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

} // namespace

class tst_twocopies : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void postReachesTheOtherCopy();

private:
    bool JoinSenderNamespace();
    void LeaveSenderNamespace();

    const QString FSuffix = QString::number(QCoreApplication::applicationPid());
    const QString FListenerNs = QStringLiteral("dlk%1l").arg(FSuffix);
    const QString FSenderNs = QStringLiteral("dlk%1s").arg(FSuffix);
    bool FMade = false;
    int FOwnNs = -1;
    QProcess FProgram;
    QByteArray FErrorOutput;
};

void tst_twocopies::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root to make network namespaces");
    const QString program = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (!QFileInfo(program).isExecutable())
        QSKIP("the built program is not there (DIRLAKO_BUILD_DIR/dirlako)");
    if (!Ip({"netns", "add", FListenerNs}))
        QSKIP("ip netns does not work here");
    FMade = true;
    const QString a = FListenerNs, b = FSenderNs;
    QVERIFY(Ip({"netns", "add", b}));
    QVERIFY(Ip({"link", "add", a, "type", "veth", "peer", "name", b}));
    QVERIFY(Ip({"link", "set", a, "netns", a}));
    QVERIFY(Ip({"link", "set", b, "netns", b}));
    QVERIFY(Ip({"-n", a, "addr", "add", "10.213.0.1/24", "dev", a}));
    QVERIFY(Ip({"-n", b, "addr", "add", "10.213.0.2/24", "dev", b}));
    for (const QString& ns : {a, b}) {
        QVERIFY(Ip({"-n", ns, "link", "set", ns, "up"}));
        QVERIFY(Ip({"-n", ns, "link", "set", "lo", "up"}));
    }

    // The program tells each line that its transcript shows on its standard error once the
    // category is switched on; that is how the test sees the line arrive in the window.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dirlako.transcript.debug=true"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    FProgram.setProcessEnvironment(environment);
    connect(&FProgram, &QProcess::readyReadStandardError, this,
            [this] { FErrorOutput += FProgram.readAllStandardError(); });
    FProgram.start(QStringLiteral("ip"), {"netns", "exec", a, program});
    QVERIFY(FProgram.waitForStarted(Bound));
}

void tst_twocopies::cleanupTestCase()
{
    LeaveSenderNamespace();
    if (FProgram.state() != QProcess::NotRunning) {
        FProgram.kill();
        FProgram.waitForFinished(Bound);
    }
    if (FMade) {
        // The veth pair goes with its namespaces.
        Ip({"netns", "del", FListenerNs});
        Ip({"netns", "del", FSenderNs});
    }
}

bool tst_twocopies::JoinSenderNamespace()
{
    // Only this thread moves; sockets made from now on belong to the sender's namespace.
    FOwnNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/run/netns/" + FSenderNs).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    const bool joined = FOwnNs >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0)
        ::close(ns);
    return joined;
}

void tst_twocopies::LeaveSenderNamespace()
{
    if (FOwnNs < 0)
        return;
    ::setns(FOwnNs, CLONE_NEWNET);
    ::close(FOwnNs);
    FOwnNs = -1;
}

void tst_twocopies::postReachesTheOtherCopy()
{
    QVERIFY(JoinSenderNamespace());
    QByteArray reply;
    QByteArray lastError;
    int delivered = 0;
    // The program listens once its window is built; until then the connection is refused.
    auto post = [&] {
        TNMMsg sender(nullptr);
        sender.Host = "10.213.0.1";
        sender.FromName = "otra";
        try {
            reply = sender.Post("hola desde la otra copia");
            ++delivered;
            return true;
        } catch (const ESockError& e) {
            lastError = e.Message();
            return false;
        }
    };
    QTRY_VERIFY2_WITH_TIMEOUT(post(), lastError.constData(), Bound);
    QCOMPARE(reply, frame::Reply());
    // A second line goes the same way: the first connection was released.
    QVERIFY2(post(), lastError.constData());
    QCOMPARE(reply, frame::Reply());
    LeaveSenderNamespace();
    // The reply comes from the listener before the window sees the line: only the receiving
    // window's transcript shows that every line delivered arrived.
    const QByteArray shown = "dirlako.transcript: otra > hola desde la otra copia\n";
    QTRY_VERIFY2_WITH_TIMEOUT(FErrorOutput.count(shown) == delivered, FErrorOutput.constData(), Bound);
    QCOMPARE(FProgram.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_twocopies)
#include "tst_twocopies.moc"
