// NET.EXE, the network messenger command: its arguments, the message it hands to smbclient,
// its error without smbclient, and (as root, with Samba installed) one message delivered to a
// real smbd in a pair of network namespaces made for the test.

#include "namespacepair.h"
#include "runtool.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QScopeGuard>

#include <sys/stat.h>
#include <unistd.h>

class tst_netexe : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void usage_data();
    void usage();
    void withoutSmbclient_data();
    void withoutSmbclient();
    void handsTheMessageToSmbclient_data();
    void handsTheMessageToSmbclient();
    void deliversToSmbdInANamespace();

private:
    // Runs NET.EXE with the arguments and PATH set to path, waiting with a bound.
    ToolRun RunNet(const QStringList& arguments, const QString& path, const QProcessEnvironment& extra = {});
    // Writes a recording smbclient into folder: its arguments, one a line, go to
    // <record>/args, its standard input to <record>/stdin; it exits with $SMBCLIENT_EXIT.
    void WriteRecordingSmbclient(const QString& folder);

    std::unique_ptr<QTemporaryDir> FDir;
};

void tst_netexe::initTestCase()
{
    QVERIFY2(QFile::exists(NET_EXE), NET_EXE);
}

void tst_netexe::init()
{
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
}

ToolRun tst_netexe::RunNet(const QStringList& arguments, const QString& path, const QProcessEnvironment& extra)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PATH", path);
    environment.insert(extra);
    return RunTool(NET_EXE, arguments, {.bound = 20000, .environment = environment});
}

void tst_netexe::WriteRecordingSmbclient(const QString& folder)
{
    QVERIFY(QDir().mkpath(folder));
    QFile script(folder + "/smbclient");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n"
                 "printf '%s\\n' \"$@\" > \"$SMBCLIENT_RECORD/args\"\n"
                 "cat > \"$SMBCLIENT_RECORD/stdin\"\n"
                 "exit \"${SMBCLIENT_EXIT:-0}\"\n");
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFile::ExeOwner));
}

void tst_netexe::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no arguments") << QStringList{};
    QTest::newRow("other sub-command") << QStringList{"VIEW", "pc2", "hi"};
    QTest::newRow("sub-command that only begins with SEND") << QStringList{"SENDX", "pc2", "hi"};
    QTest::newRow("SEND without a name") << QStringList{"SEND"};
    QTest::newRow("SEND with an empty name") << QStringList{"SEND", "", "hi"};
    QTest::newRow("SEND without a message") << QStringList{"SEND", "pc2"};
}

void tst_netexe::usage()
{
    QFETCH(QStringList, arguments);
    // A recording smbclient is on PATH: a usage error must not reach it.
    const QString bin = FDir->filePath("bin");
    WriteRecordingSmbclient(bin);
    QProcessEnvironment extra;
    extra.insert("SMBCLIENT_RECORD", FDir->path());

    const ToolRun run = RunNet(arguments, bin, extra);
    QCOMPARE(run.ExitCode, 1);
    QCOMPARE(run.Err, QByteArray("usage: NET.EXE SEND name message\n"));
    QCOMPARE(run.Out, QByteArray());
    QVERIFY(!QFile::exists(FDir->filePath("args")));
}

void tst_netexe::withoutSmbclient_data()
{
    QTest::addColumn<bool>("plainFile");
    QTest::newRow("none on PATH") << false;
    QTest::newRow("a smbclient that cannot be run") << true;
}

void tst_netexe::withoutSmbclient()
{
    QFETCH(bool, plainFile);
    const QString bin = FDir->filePath("bin");
    QVERIFY(QDir().mkpath(bin));
    if (plainFile) {
        QFile file(bin + "/smbclient");
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const ToolRun run = RunNet({"SEND", "pc2", "EP", "pc2", "CONECTATE", "A", "DIRLAKO!"}, bin + ":" + FDir->filePath("nowhere"));
    QCOMPARE(run.ExitCode, 1);
    QCOMPARE(run.Err, QByteArray("smbclient is not installed; cannot deliver the message to pc2\n"));
    QCOMPARE(run.Out, QByteArray());
}

void tst_netexe::handsTheMessageToSmbclient_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("smbclientExit");

    QTest::newRow("nudge") << QStringList{"SEND", "pc2", "EP", "pc2", "CONECTATE", "A", "DIRLAKO!"}
                           << QByteArray("pc2") << QByteArray("EP pc2 CONECTATE A DIRLAKO!") << 0;
    QTest::newRow("lower-case sub-command") << QStringList{"send", "pc2", "hola"} << QByteArray("pc2") << QByteArray("hola") << 0;
    QTest::newRow("mixed case") << QStringList{"SeNd", "pc2", "hola"} << QByteArray("pc2") << QByteArray("hola") << 0;
    QTest::newRow("words with spaces and shell characters")
        << QStringList{"SEND", "pc2", "a  b", "$(reboot)", ";"} << QByteArray("pc2") << QByteArray("a  b $(reboot) ;") << 0;
    QTest::newRow("smbclient's failure is the exit status") << QStringList{"SEND", "nohost", "hi"}
                                                            << QByteArray("nohost") << QByteArray("hi") << 7;
}

void tst_netexe::handsTheMessageToSmbclient()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, message);
    QFETCH(int, smbclientExit);

    // The recording smbclient stands first on PATH, before any real one.
    const QString bin = FDir->filePath("bin");
    WriteRecordingSmbclient(bin);
    QProcessEnvironment extra;
    extra.insert("SMBCLIENT_RECORD", FDir->path());
    extra.insert("SMBCLIENT_EXIT", QString::number(smbclientExit));

    const ToolRun run = RunNet(arguments, bin + ":/usr/bin:/bin", extra);
    QCOMPARE(run.ExitCode, smbclientExit);
    QCOMPARE(run.Err, QByteArray());

    QFile args(FDir->filePath("args"));
    QFile input(FDir->filePath("stdin"));
    QVERIFY(args.open(QIODevice::ReadOnly) && input.open(QIODevice::ReadOnly));
    QCOMPARE(args.readAll(), "-M\n" + name + "\n");
    QCOMPARE(input.readAll(), message);
}

namespace {

// Runs a command with a bound; true when it exits with status 0. Its output, standard error
// merged in, is returned in out.
bool Command(const QString& program, const QStringList& arguments, QByteArray* out = nullptr)
{
    const ToolRun run = RunTool(program, arguments, {.bound = 20000, .mergedChannels = true});
    if (out)
        *out = run.Out;
    return run.Succeeded();
}

} // namespace

void tst_netexe::deliversToSmbdInANamespace()
{
    if (geteuid() != 0)
        QSKIP("needs root to make network namespaces and to run smbd");
    const QString smbd = QStandardPaths::findExecutable("smbd", {"/usr/sbin", "/usr/bin", "/sbin"});
    const QString smbclient = QStandardPaths::findExecutable("smbclient");
    if (smbd.isEmpty() || smbclient.isEmpty())
        QSKIP("Samba's smbd and smbclient are not installed (apt-get install samba smbclient)");
    NamespacePair pair;
    QByteArray why;
    if (!pair.Make(&why))
        QSKIP(qPrintable("cannot make network namespaces here: " + why));
    const QString address = QString::fromLatin1(NamespacePair::ServerAddress);

    // smbd runs the message command as its guest account, so the folder it writes into is
    // open to all; the test's own folder must be passable.
    QVERIFY(QFile::setPermissions(FDir->path(), QFile::permissions(FDir->path()) | QFile::ExeOther | QFile::ReadOther));
    const QString out = FDir->filePath("out");
    const QString state = FDir->filePath("state");
    QVERIFY(QDir().mkpath(out) && QDir().mkpath(state));
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0777), 0);
    const QString message = out + "/message";

    QFile config(FDir->filePath("smb.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QString(
        "[global]\n"
        "  netbios name = DLKSRV\n"
        "  interfaces = %3/24\n"
        "  bind interfaces only = yes\n"
        "  smb ports = 139\n"
        // Messages are SMB1 requests that come without a protocol negotiation.
        "  server min protocol = NT1\n"
        "  lock directory = %1\n  state directory = %1\n  cache directory = %1\n"
        "  private dir = %1\n  pid directory = %1\n  ncalrpc dir = %1/ncalrpc\n"
        "  log file = %1/log.%m\n"
        "  load printers = no\n  printing = bsd\n  printcap name = /dev/null\n  disable spoolss = yes\n"
        "  message command = /bin/sh -c '/bin/cp %s %2.part && /bin/mv %2.part %2; /bin/rm -f %s' &\n")
                     .arg(state, message, address)
                     .toUtf8());
    config.close();

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // smbd signals its whole process group when it ends: it gets a session of its own, made
    // here because a foreground smbd left to make it would stay in ours.
    server.setChildProcessModifier([] { ::setsid(); });
    server.start(pair.Ip(), pair.In(pair.Server(), {smbd, "--foreground", "--no-process-group", "--debug-stdout",
                                                "--configfile=" + config.fileName()}));
    QVERIFY(server.waitForStarted(10000));
    const auto stopServer = qScopeGuard([&] {
        server.terminate();
        if (!server.waitForFinished(10000)) {
            server.kill();
            server.waitForFinished();
        }
    });

    // Ready once it listens on port 139 inside its namespace.
    QByteArray log, listening;
    const auto listens = [&] {
        log += server.readAll();
        return server.state() == QProcess::Running
            && Command(pair.Ip(), pair.In(pair.Server(), {"ss", "-ltnH", "sport = :139"}), &listening)
            && listening.contains(address.toLatin1() + ":139");
    };
    QTRY_VERIFY2_WITH_TIMEOUT(listens() || server.state() == QProcess::NotRunning, log.constData(), 20000);
    QVERIFY2(server.state() == QProcess::Running, log.constData());

    QByteArray sent;
    QVERIFY2(Command(pair.Ip(), pair.In(pair.Client(), {NET_EXE, "SEND", address, "EP", address, "CONECTATE", "A", "DIRLAKO!"}),
                     &sent),
             sent.constData());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(message), 20000);
    QFile delivered(message);
    QVERIFY(delivered.open(QIODevice::ReadOnly));
    QCOMPARE(delivered.readAll(), "EP " + address.toLatin1() + " CONECTATE A DIRLAKO!");
}

QTEST_GUILESS_MAIN(tst_netexe)
#include "tst_netexe.moc"
