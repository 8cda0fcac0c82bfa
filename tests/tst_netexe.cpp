// NET.EXE, the network messenger command: its arguments, the message it hands to smbclient,
// its error without smbclient, the one line it writes when smbclient fails (and nothing of
// smbclient's own output otherwise), and (as root, with Samba installed) one message delivered
// to a real smbd in a pair of network namespaces made for the test, and one refused there.

#include "tests/support/namespacepair.h"
#include "tests/support/runtool.h"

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
    void failureIsOneLine_data();
    void failureIsOneLine();
    void deliversToSmbdInANamespace();
    void refusalInANamespaceIsOneLine();

private:
    // Runs NET.EXE with the arguments and PATH set to path, waiting with a bound.
    ToolRun RunNet(const QStringList& arguments, const QString& path, const QProcessEnvironment& extra = {});
    // Writes a recording smbclient into folder: its arguments, one a line, go to
    // <record>/args, its standard input to <record>/stdin. Before reading, it writes
    // $SMBCLIENT_OUT to standard output (unset: the prompt that the real one writes there) and
    // $SMBCLIENT_ERR to standard error; then it kills itself with $SMBCLIENT_SIGNAL when set,
    // or exits with $SMBCLIENT_EXIT.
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
                 "printf '%s' \"${SMBCLIENT_OUT-Type your message, ending it with a Control-D\n}\"\n"
                 "printf '%s' \"$SMBCLIENT_ERR\" >&2\n"
                 "cat > \"$SMBCLIENT_RECORD/stdin\"\n"
                 "[ -z \"$SMBCLIENT_SIGNAL\" ] || kill -\"$SMBCLIENT_SIGNAL\" $$\n"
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
    // What smbclient writes on standard error before it reads.
    QTest::addColumn<QString>("talk");

    const QString some = "talk on standard error\n";
    QTest::newRow("nudge") << QStringList{"SEND", "pc2", "EP", "pc2", "CONECTATE", "A", "DIRLAKO!"}
                           << QByteArray("pc2") << QByteArray("EP pc2 CONECTATE A DIRLAKO!") << some;
    QTest::newRow("lower-case sub-command") << QStringList{"send", "pc2", "hola"} << QByteArray("pc2") << QByteArray("hola") << some;
    QTest::newRow("mixed case") << QStringList{"SeNd", "pc2", "hola"} << QByteArray("pc2") << QByteArray("hola") << some;
    QTest::newRow("words with spaces and shell characters") << QStringList{"SEND", "pc2", "a  b", "$(reboot)", ";"}
                                                            << QByteArray("pc2") << QByteArray("a  b $(reboot) ;") << some;
    // Each more than a pipe holds: a NET.EXE that wrote all of the message before it read
    // would wait for ever on smbclient, which waits to write.
    QTest::newRow("a long message after long talk") << QStringList{"SEND", "pc2", QString(100000, 'x')} << QByteArray("pc2")
                                                    << QByteArray(100000, 'x') << QString(100000, 'y');
}

void tst_netexe::handsTheMessageToSmbclient()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, message);
    QFETCH(QString, talk);

    // The recording smbclient stands first on PATH, before any real one. Its prompt, and
    // anything else it says when it delivers, stays inside NET.EXE.
    const QString bin = FDir->filePath("bin");
    WriteRecordingSmbclient(bin);
    QProcessEnvironment extra;
    extra.insert("SMBCLIENT_RECORD", FDir->path());
    extra.insert("SMBCLIENT_ERR", talk);

    const ToolRun run = RunNet(arguments, bin + ":/usr/bin:/bin", extra);
    QCOMPARE(run.ExitCode, 0);
    QCOMPARE(run.Out, QByteArray());
    QCOMPARE(run.Err, QByteArray());

    QFile args(FDir->filePath("args"));
    QFile input(FDir->filePath("stdin"));
    QVERIFY(args.open(QIODevice::ReadOnly) && input.open(QIODevice::ReadOnly));
    QCOMPARE(args.readAll(), "-M\n" + name + "\n");
    QCOMPARE(input.readAll(), message);
}

void tst_netexe::failureIsOneLine_data()
{
    // What smbclient writes on standard output and on standard error, and how it ends.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("smbclientExit");
    QTest::addColumn<int>("smbclientSignal");
    // What NET.EXE gives: its exit status and its standard error.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("line");

    const QByteArray head = "NET.EXE: cannot deliver the message to nohost: ";
    // As smbclient 4.17 says it, on standard output, before its prompt.
    QTest::newRow("refused") << "Connection to nohost failed. Error NT_STATUS_CONNECTION_REFUSED\n" << "" << 1 << 0 << 1
                             << head + "Connection to nohost failed. Error NT_STATUS_CONNECTION_REFUSED\n";
    QTest::newRow("after the prompt, on standard error")
        << "Type your message, ending it with a Control-D\n" << "message start: NT_STATUS_ACCESS_DENIED\n" << 1 << 0 << 1
        << head + "message start: NT_STATUS_ACCESS_DENIED\n";
    QTest::newRow("lines become one, blank ones and carriage returns left out")
        << "first\r\n\n  \nsecond" << "" << 2 << 0 << 2 << head + "first; second\n";
    QTest::newRow("nothing said but the prompt") << "Type your message, ending it with a Control-D\n" << "" << 7 << 0 << 7
                                                 << head + "smbclient ended with status 7\n";
    QTest::newRow("killed") << "" << "" << 0 << 9 << 128 + 9 << head + "smbclient ended on signal 9\n";
}

void tst_netexe::failureIsOneLine()
{
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, smbclientExit);
    QFETCH(int, smbclientSignal);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, line);

    const QString bin = FDir->filePath("bin");
    WriteRecordingSmbclient(bin);
    QProcessEnvironment extra;
    extra.insert("SMBCLIENT_RECORD", FDir->path());
    extra.insert("SMBCLIENT_OUT", out);
    extra.insert("SMBCLIENT_ERR", err);
    extra.insert("SMBCLIENT_EXIT", QString::number(smbclientExit));
    if (smbclientSignal)
        extra.insert("SMBCLIENT_SIGNAL", QString::number(smbclientSignal));

    const ToolRun run = RunNet({"SEND", "nohost", "hi"}, bin + ":/usr/bin:/bin", extra);
    QVERIFY(run.Finished);
    QCOMPARE(run.ExitCode, exitCode);
    QCOMPARE(run.Out, QByteArray());
    QCOMPARE(run.Err, line);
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
    // smbclient's prompt is not passed on.
    QCOMPARE(sent, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(message), 20000);
    QFile delivered(message);
    QVERIFY(delivered.open(QIODevice::ReadOnly));
    QCOMPARE(delivered.readAll(), "EP " + address.toLatin1() + " CONECTATE A DIRLAKO!");
}

void tst_netexe::refusalInANamespaceIsOneLine()
{
    if (geteuid() != 0)
        QSKIP("needs root to make network namespaces");
    if (QStandardPaths::findExecutable("smbclient").isEmpty())
        QSKIP("Samba's smbclient is not installed (apt-get install smbclient)");
    NamespacePair pair;
    QByteArray why;
    if (!pair.Make(&why))
        QSKIP(qPrintable("cannot make network namespaces here: " + why));
    const QString address = QString::fromLatin1(NamespacePair::ServerAddress);

    // Nothing listens on the server's side: the real smbclient is refused.
    const ToolRun run =
        RunTool(pair.Ip(), pair.In(pair.Client(), {NET_EXE, "SEND", address, "EP", address, "CONECTATE", "A", "DIRLAKO!"}),
                {.bound = 20000});
    QVERIFY(run.Finished);
    QCOMPARE_NE(run.ExitCode, 0);
    QCOMPARE(run.Out, QByteArray());
    QVERIFY2(run.Err.startsWith("NET.EXE: cannot deliver the message to " + address.toLatin1() + ": "), run.Err.constData());
    QVERIFY2(run.Err.endsWith('\n') && run.Err.count('\n') == 1, run.Err.constData());
    QVERIFY2(!run.Err.contains("Type your message"), run.Err.constData());
}

QTEST_GUILESS_MAIN(tst_netexe)
#include "tst_netexe.moc"
