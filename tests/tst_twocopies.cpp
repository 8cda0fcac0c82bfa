// Two copies end to end: the built program runs offscreen in one network namespace, and a
// sender in this process, joined to a second namespace linked to the first by a veth pair,
// posts lines to it on port 6711; the program's standard error, with its category for shown
// lines switched on, tells that each line reached its transcript. The namespaces and the pair
// are made here and removed at the end. Needs root and `ip netns`; skips elsewhere.

#include "frame.h"
#include "namespacepair.h"
#include "postonce.h"

#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <memory>
#include <unistd.h>

namespace {

constexpr int Bound = 30000;

} // namespace

class tst_twocopies : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void postReachesTheOtherCopy();

private:
    // The program listens in the pair's server namespace; the sender posts from its client.
    std::unique_ptr<NamespacePair> FPair;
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
    FPair = std::make_unique<NamespacePair>();
    QByteArray why;
    if (!FPair->Make(&why)) {
        if (!FPair->Made())
            QSKIP(qPrintable("ip netns does not work here: " + why));
        QFAIL(why.constData());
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
    FProgram.start(FPair->Ip(), FPair->In(FPair->Server(), {program}));
    QVERIFY(FProgram.waitForStarted(Bound));
}

void tst_twocopies::cleanupTestCase()
{
    if (FProgram.state() != QProcess::NotRunning) {
        FProgram.kill();
        FProgram.waitForFinished(Bound);
    }
    FPair.reset();
}

void tst_twocopies::postReachesTheOtherCopy()
{
    // Only this thread moves; the sender's sockets belong to the client's namespace.
    ThreadInNamespace inClient(FPair->Client());
    QVERIFY(inClient.Entered());
    PostOutcome posted;
    int delivered = 0;
    // The program listens once its window is built; until then the connection is refused.
    auto post = [&] {
        posted = PostOnce(NamespacePair::ServerAddress, "otra", "hola desde la otra copia");
        delivered += posted.Delivered;
        return posted.Delivered;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(post(), posted.Error.constData(), Bound);
    QCOMPARE(posted.Reply, frame::Reply());
    // A second line goes the same way: the first connection was released.
    QVERIFY2(post(), posted.Error.constData());
    QCOMPARE(posted.Reply, frame::Reply());
    inClient.Leave();
    // The reply comes from the listener before the window sees the line: only the receiving
    // window's transcript shows that every line delivered arrived.
    const QByteArray shown = "dirlako.transcript: otra > hola desde la otra copia\n";
    QTRY_VERIFY2_WITH_TIMEOUT(FErrorOutput.count(shown) == delivered, FErrorOutput.constData(), Bound);
    QCOMPARE(FProgram.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_twocopies)
#include "tst_twocopies.moc"
