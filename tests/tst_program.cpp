// The built program as a whole: how it ends when the session, the terminal or Ctrl+C asks it
// to, also while its start-up error is shown or while it holds all the connections its task
// limit allows, and the descriptor limit it runs with. It listens on port 6711 while it runs.

#include "tests/support/loopbackclient.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/pidscgroup.h"
#include "tests/support/programport.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <memory>
#include <vector>
#include <sys/resource.h>

namespace {

constexpr int Bound = 30000;

// The soft and hard "Max open files" of a running process.
QPair<QByteArray, QByteArray> DescriptorLimits(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& line : limits.readAll().split('\n'))
        if (line.startsWith("Max open files")) {
            const QList<QByteArray> fields = line.mid(14).simplified().split(' ');
            return {fields.value(0), fields.value(1)};
        }
    return {};
}

} // namespace

class tst_program : public QObject {
    Q_OBJECT
public:
    // Before the application: the program's port 6711 in a network of the test's own.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void endsInOrderOnSignal_data();
    void endsInOrderOnSignal();
    void startupErrorEndsOnSignal_data();
    void startupErrorEndsOnSignal();
    void raisesTheDescriptorLimit();

private:
    // Starts the program offscreen, with a soft descriptor limit of softLimit when not 0, and
    // hard limit as well when not 0.
    void Launch(rlim_t softLimit, rlim_t hardLimit = 0);
    // Has the next launch say when its window is made (its start category on).
    void SayWhenUp();
    // Waits until the program itself says that its window is made. A connection to port 6711
    // does not tell that: another copy may listen there meanwhile (another suite's window in
    // the same network namespace), and then answers before this one has even reached main().
    void WaitUntilUp();
    // Launches it, and waits until it is up and listens.
    void Start(rlim_t softLimit = 0);

    QString FProgram;
    QProcess FRun;
    QByteArray FSaid; // its standard error read so far
};

void tst_program::initTestCase()
{
    FProgram = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (!QFileInfo(FProgram).isExecutable())
        QSKIP("the program is not built");
    LoopbackClient probe(ProgramPort);
    if (probe.Connected())
        QSKIP("something listens on port 6711 already (a running copy?)");
}

void tst_program::init()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    FRun.setProcessEnvironment(environment);
    FSaid.clear();
}

void tst_program::cleanup()
{
    if (FRun.state() != QProcess::NotRunning) {
        FRun.kill();
        FRun.waitForFinished(Bound);
    }
}

void tst_program::Launch(rlim_t softLimit, rlim_t hardLimit)
{
    FRun.setChildProcessModifier([softLimit, hardLimit] {
        rlimit limit{};
        if (softLimit && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = softLimit;
            if (hardLimit)
                limit.rlim_max = hardLimit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
    FRun.start(FProgram, {});
    QVERIFY(FRun.waitForStarted(Bound));
}

void tst_program::SayWhenUp()
{
    // Once its window is made, the program says where its system root is.
    QProcessEnvironment environment = FRun.processEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dirlako.start.debug=true"));
    environment.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
    FRun.setProcessEnvironment(environment);
}

void tst_program::WaitUntilUp()
{
    QTRY_VERIFY2_WITH_TIMEOUT((FSaid += FRun.readAllStandardError()).contains("dirlako.start: system root "),
                              FSaid.constData(), Bound);
}

void tst_program::Start(rlim_t softLimit)
{
    SayWhenUp();
    Launch(softLimit);
    if (QTest::currentTestFailed())
        return;
    WaitUntilUp();
    if (QTest::currentTestFailed())
        return;
    // The program listens once its window is built.
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackClient(ProgramPort).Connected(), Bound);
}

void tst_program::endsInOrderOnSignal_data()
{
    QTest::addColumn<int>("signal");
    // Under a task limit, with idle peers beyond what it allows and a line that brings up the
    // scroll bar over the last connection it holds.
    QTest::addColumn<bool>("atTheTaskLimit");
    QTest::newRow("SIGTERM") << SIGTERM << false;
    QTest::newRow("SIGINT") << SIGINT << false;
    QTest::newRow("SIGHUP") << SIGHUP << false;
    QTest::newRow("SIGTERM at the task limit") << SIGTERM << true;
    QTest::newRow("SIGINT at the task limit") << SIGINT << true;
}

void tst_program::endsInOrderOnSignal()
{
    QFETCH(int, signal);
    QFETCH(bool, atTheTaskLimit);
    constexpr int Room = 80, Peers = 100;
    // The program and this process in a pids cgroup of their own, with room for Room tasks more.
    PidsCgroup group;
    if (atTheTaskLimit) {
        if (const QByteArray why = group.EnterAndShowTheLimitBites(); !why.isEmpty())
            QSKIP(why.constData());
        QVERIFY(group.SetMax(group.Current() + Room));
    }
    Start();
    // A peer halfway through its frame holds a connection and its worker.
    LoopbackClient halfway(ProgramPort);
    QVERIFY(halfway.Send("0005ali"));
    LoopbackClient answered(ProgramPort);
    QVERIFY(answered.Send("0005alice0002hi"));
    QTRY_VERIFY_WITH_TIMEOUT(answered.Received().size() == 16, Bound);
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    if (atTheTaskLimit) {
        for (int i = 0; i < Peers; ++i) {
            peers.push_back(std::make_unique<LoopbackClient>(ProgramPort));
            QVERIFY(peers.back()->Connected());
        }
        // Those beyond what the program holds are refused; the last held one sends a long line.
        QTRY_VERIFY_WITH_TIMEOUT(peers.back()->HasEnded(), Bound);
        LoopbackClient* last = nullptr;
        for (const auto& peer : peers)
            if (!peer->HasEnded())
                last = peer.get();
        QVERIFY(last);
        QVERIFY(last->Send("0005alice0960" + QByteArray("palabra ").repeated(120)));
        QTRY_VERIFY_WITH_TIMEOUT(last->Received().size() == 16, Bound);
    }

    QCOMPARE(::kill(pid_t(FRun.processId()), signal), 0);
    QVERIFY(FRun.waitForFinished(Bound));
    QCOMPARE(FRun.exitStatus(), QProcess::NormalExit);
    QCOMPARE(FRun.exitCode(), 0);
    QVERIFY(!(FSaid + FRun.readAllStandardError()).contains("Application Error"));
    for (LoopbackClient* peer : {&halfway, &answered})
        QTRY_VERIFY_WITH_TIMEOUT(peer->HasEnded(), Bound);
    for (const auto& peer : peers)
        QTRY_VERIFY_WITH_TIMEOUT(peer->HasEnded(), Bound);
    QCOMPARE(halfway.Received(), QByteArray());
    // The port is free again.
    QTRY_VERIFY_WITH_TIMEOUT(!LoopbackClient(ProgramPort).Connected(), Bound);
}

void tst_program::startupErrorEndsOnSignal_data()
{
    endsInOrderOnSignal_data();
}

void tst_program::startupErrorEndsOnSignal()
{
    QFETCH(int, signal);
    // Started with only a few descriptors, soft and hard limit alike, the program gets as far as
    // its window, whose first socket cannot be made: the start-up error box is shown (after its
    // text is written on standard error) and waits for its OK. The lowest such limit is found by
    // trying: below it the toolkit itself cannot start, and the program ends at once.
    QByteArray errors;
    for (rlim_t limit = 3; limit <= 64; ++limit) {
        Launch(limit, limit);
        if (QTest::currentTestFailed())
            return;
        errors.clear();
        QTRY_VERIFY_WITH_TIMEOUT((errors += FRun.readAllStandardError()).contains("Application Error")
                                     || FRun.state() == QProcess::NotRunning || LoopbackClient(ProgramPort).Connected(),
                                 Bound);
        errors += FRun.readAllStandardError();
        if (errors.contains("Initializaton of windows sockets failed"))
            break;
        QVERIFY2(FRun.state() == QProcess::NotRunning || FRun.waitForFinished(Bound),
                 qPrintable(QStringLiteral("started at a limit of %1 descriptors without the start-up error").arg(limit)));
        // UndefinedBehaviorSanitizer takes a pipe for every check of an object's type: out of
        // descriptors, it reports them all as invalid, before the start-up error can show.
        if (errors.contains("runtime error:"))
            QSKIP("the sanitizers' runtime needs descriptors of its own at the limit");
    }
    QVERIFY2(FRun.state() == QProcess::Running, "no descriptor limit showed the start-up error");
    // A signal ends the box as it ends the window, with the exit code of a failed start-up.
    QCOMPARE(::kill(pid_t(FRun.processId()), signal), 0);
    QVERIFY2(FRun.waitForFinished(Bound), "the start-up error box stayed");
    QCOMPARE(FRun.exitStatus(), QProcess::NormalExit);
    QCOMPARE(FRun.exitCode(), 1);
}

void tst_program::raisesTheDescriptorLimit()
{
    rlimit own{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 1024)
        QSKIP("the hard descriptor limit is 1024 or less: there is nothing to raise");
    // Started as a desktop session starts it: soft limit 1024, the hard limit above it. Read
    // once it is up, which needs no port of its own.
    SayWhenUp();
    Launch(1024);
    if (QTest::currentTestFailed())
        return;
    WaitUntilUp();
    if (QTest::currentTestFailed())
        return;
    const auto [soft, hard] = DescriptorLimits(FRun.processId());
    QCOMPARE(hard, own.rlim_max == RLIM_INFINITY ? QByteArray("unlimited") : QByteArray::number(qulonglong(own.rlim_max)));
    QCOMPARE(soft, hard);
}

QTEST_GUILESS_MAIN(tst_program)
#include "tst_program.moc"
