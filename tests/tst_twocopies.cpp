// Two copies end to end: the built program runs offscreen in one network namespace, and a
// sender in this process, joined to a second namespace linked to the first by a veth pair,
// posts lines to it on port 6711; the program's standard error, with its category for shown
// lines switched on, tells that each line reached its transcript. The namespaces and the pair
// are made here and removed at the end. Needs root and `ip netns`; skips elsewhere. Over IPv6
// the sender is this test program again, run in the client's namespace by `ip netns exec`,
// which gives it the client's own hosts file.

#include "protocol/frame.h"
#include "tests/support/namespacepair.h"
#include "tests/support/postonce.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <memory>
#include <unistd.h>

namespace {

constexpr int Bound = 30000;

// Set in the environment of this program run again as the sender in the client's namespace, to
// the name of the client's end of the pair.
constexpr char SenderVariable[] = "DIRLAKO_SENDER_IN_CLIENT";

// The client's hosts file: a name with an IPv6 address alone, and one with both, whose IPv6
// address nobody has.
constexpr char ClientHosts[] = "127.0.0.1 localhost\n"
                               "fd00:213::1 seis.test\n"
                               "fd00:213::99 ambas.test\n"
                               "10.213.0.1 ambas.test\n";

bool IsSender()
{
    return qEnvironmentVariableIsSet(SenderVariable);
}

} // namespace

class tst_twocopies : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void postReachesTheOtherCopy();
    void overIPv6_data();
    void overIPv6();

private:

    // The program listens in the pair's server namespace; the sender posts from its client.
    std::unique_ptr<NamespacePair> FPair;
    QProcess FProgram;
    QByteArray FErrorOutput;
};

void tst_twocopies::initTestCase()
{
    if (IsSender())
        return;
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
    QVERIFY(FPair->SetClientHosts(ClientHosts));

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

void tst_twocopies::overIPv6_data()
{
    QTest::addColumn<QByteArray>("host");
    const QByteArray link = IsSender() ? qgetenv(SenderVariable) : FPair->ClientLink().toLatin1();
    QTest::newRow("ULA address") << QByteArray(NamespacePair::ServerIPv6Address);
    QTest::newRow("in brackets") << "[" + QByteArray(NamespacePair::ServerIPv6Address) + "]";
    QTest::newRow("link-local with its interface") << QByteArray(NamespacePair::ServerLinkLocal) + "%" + link;
    QTest::newRow("a name with an IPv6 address alone") << QByteArray("seis.test");
    // Were the IPv6 address taken, the post would fail: nobody has it.
    QTest::newRow("a name with both: the IPv4 one taken") << QByteArray("ambas.test");
}

void tst_twocopies::overIPv6()
{
    QFETCH(QByteArray, host);
    const QByteArray text = "por IPv6 a " + host;
    if (IsSender()) {
        const PostOutcome posted = PostOnce(host, "seis", text);
        QVERIFY2(posted.Delivered, posted.Error.constData());
        QCOMPARE(posted.Reply, frame::Reply());
        return;
    }
    {
        // The program listens once its window is built: it has replied over IPv4 first.
        ThreadInNamespace inClient(FPair->Client());
        QVERIFY(inClient.Entered());
        QTRY_VERIFY_WITH_TIMEOUT(PostOnce(NamespacePair::ServerAddress, "otra", "¿estás?").Delivered, Bound);
    }
    QProcess sender;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(SenderVariable), FPair->ClientLink());
    sender.setProcessEnvironment(environment);
    sender.setProcessChannelMode(QProcess::MergedChannels);
    const QString row =
        QString::fromLatin1(QTest::currentTestFunction()) + ':' + QString::fromLatin1(QTest::currentDataTag());
    sender.start(FPair->Ip(), FPair->In(FPair->Client(), {QCoreApplication::applicationFilePath(), row}));
    QVERIFY(sender.waitForFinished(Bound));
    const QByteArray output = sender.readAll();
    QVERIFY2(sender.exitStatus() == QProcess::NormalExit && sender.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("PASS   : ") && !output.contains("SKIP   : "), output.constData());
    const QByteArray shown = "dirlako.transcript: seis > " + text + "\n";
    QTRY_VERIFY2_WITH_TIMEOUT(FErrorOutput.count(shown) == 1, FErrorOutput.constData(), Bound);
    QCOMPARE(FProgram.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(tst_twocopies)
#include "tst_twocopies.moc"
