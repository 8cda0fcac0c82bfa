// The process starter: drive paths into the system root, and starting a recording stand-in
// without a shell.

#include "system/descriptorlimit.h"
#include "system/processstart.h"
#include "tests/support/descriptors.h"
#include "tests/support/recording.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// Checks path mapping and process starting against a throwaway system root. The tests that start a
// program place the recorder below that root, call CreateProcess, and use the returned pid to find
// the recording, from which they read what the started process saw. The recording appears some
// time after CreateProcess returns, so they poll for it before reading. Working folder,
// environment, signal state and descriptor limit belong to the whole test process, so a test that
// changes them can affect the ones after it.
Q_DECLARE_METATYPE(QByteArrayList)

namespace {

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so this
// turns true only after the process has been reaped; a refusal for lack of permission (EPERM)
// counts as still there.
bool Gone(pid_t pid)
{
    return kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

class tst_processstart : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void mapPath_data();
    void mapPath();

    void startsWithArgumentsFolderAndEnvironment();
    void relativeProgramComesFromOwnFolder();
    void cannotStart_data();
    void cannotStart();
    void returnsAtOnceAndReapsTheProcess();
    void startsWithTheLimitThisProgramWasStartedWith();
    void startsWithEverySignalAtItsDefault();
    void defaultRootIsBesideTheProgramFile();

private:
    QByteArray Root() const { return FFolders->SystemRoot(); }
    QString Records() const { return FFolders->Records(); }

    // Made anew by init, so Root() and Records() may be used only after it has run.
    std::unique_ptr<RecorderFolders> FFolders;
    QString FStartFolder;
};

void tst_processstart::initTestCase()
{
    QVERIFY2(QFile::exists(ARGV_RECORDER), ARGV_RECORDER);
    FStartFolder = QDir::currentPath();
}

// Runs before every data row too, so each row starts with folders of its own; cannotStart relies
// on this when it expects no recordings at all.
void tst_processstart::init()
{
    FFolders = std::make_unique<RecorderFolders>(ARGV_RECORDER);
    QVERIFY(FFolders->IsValid());
}

// Runs also when a check has ended the test early. A FIFO name left in the environment would make
// programs started by later tests hold as well.
void tst_processstart::cleanup()
{
    QDir::setCurrent(FStartFolder);
    qunsetenv("DIRLAKO_HOLD_FIFO");
}

void tst_processstart::mapPath_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("mapped"); // "R" stands for the root

    QTest::newRow("messenger command") << QByteArray("C:\\WINNT\\SYSTEM32\\NET.EXE") << QByteArray("R/WINNT/SYSTEM32/NET.EXE");
    QTest::newRow("folder with backslash") << QByteArray("C:\\WINNT\\SYSTEM32\\") << QByteArray("R/WINNT/SYSTEM32/");
    QTest::newRow("lower-case drive") << QByteArray("c:\\x") << QByteArray("R/x");
    QTest::newRow("other drive") << QByteArray("D:\\x\\y") << QByteArray("R/x/y");
    QTest::newRow("drive root") << QByteArray("C:\\") << QByteArray("R/");
    // Without a separator after the colon the root comes back without a trailing slash, unlike the
    // row above.
    QTest::newRow("drive alone") << QByteArray("C:") << QByteArray("R");
    // The separator missing after the colon is put in, so the root and "dir" do not run together.
    QTest::newRow("drive-relative") << QByteArray("C:dir\\x") << QByteArray("R/dir/x");
    QTest::newRow("posix path") << QByteArray("/usr/bin/env") << QByteArray("/usr/bin/env");
    // Backslashes are turned only behind a drive; elsewhere they are ordinary characters of a file
    // name.
    QTest::newRow("relative with backslash") << QByteArray("dir\\x") << QByteArray("dir\\x");
    QTest::newRow("digit before colon") << QByteArray("1:\\x") << QByteArray("1:\\x");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_processstart::mapPath()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, mapped);
    const QByteArray root = "/opt/some root";
    // Puts the real root in place of the marker: "R/x" becomes "/opt/some root/x". Rows without
    // the marker expect their path back unchanged.
    if (mapped.startsWith('R'))
        mapped.replace(0, 1, root);
    QCOMPARE(MapPath(path, root), mapped);
}

void tst_processstart::startsWithArgumentsFolderAndEnvironment()
{
    QVERIFY(FFolders->Place("bin/rec"));
    QVERIFY(QDir().mkpath(FFolders->InRoot("work")));
    // A descriptor that is open without close-on-exec must still not reach the program.
    const int open = ::open("/dev/null", O_RDONLY);
    // Below 3 it would pass the descriptor check at the end even if it had leaked.
    QVERIFY(open >= 3);
    qputenv("DIRLAKO_RECORD_DIR", QFile::encodeName(Records())); // reaches it only through the environment

    // The program path is mapped into the root, but the first argument stays as written. Quotes
    // group "two words" into one argument, a backslash before a quote gives a plain quote, and
    // other backslashes are kept.
    const pid_t pid = CreateProcess("C:\\bin\\rec", R"(C:\bin\rec one "two words" a\"b)", "C:\\work\\", {}, Root());
    ::close(open);
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(RecordPath(Records(), pid)), 10000);

    const Recording r = ReadRecording(RecordPath(Records(), pid));
    QCOMPARE(r.Arguments, (QByteArrayList{"C:\\bin\\rec", "one", "two words", "a\"b"}));
    // Both sides are made canonical, so a symbolic link on the way to the folder makes no
    // difference.
    QCOMPARE(QFileInfo(QFile::decodeName(r.Folder)).canonicalFilePath(), QFileInfo(FFolders->InRoot("work")).canonicalFilePath());
    for (const QByteArray& fd : r.Descriptors.split(' '))
        QVERIFY2(fd.toInt() < 3, r.Descriptors.constData());
}

void tst_processstart::relativeProgramComesFromOwnFolder()
{
    // The program path is taken from the starting program's folder, the working folder is
    // where it runs; an empty working folder leaves it in the starting program's folder.
    QVERIFY(FFolders->Place("bin/rec"));
    QVERIFY(QDir().mkpath(FFolders->InRoot("work")));
    QVERIFY(QDir::setCurrent(FFolders->InRoot()));

    // There is no work/bin/rec, so this start would fail if the program were looked up after
    // changing to the working folder.
    const pid_t elsewhere = CreateProcess("bin/rec", "rec", "work", {}, Root());
    const pid_t here = CreateProcess("bin/rec", "rec", "", {}, Root());
    QVERIFY(elsewhere > 0 && here > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(RecordPath(Records(), elsewhere)) && QFile::exists(RecordPath(Records(), here)), 10000);
    QCOMPARE(QFileInfo(QFile::decodeName(ReadRecording(RecordPath(Records(), elsewhere)).Folder)).canonicalFilePath(),
             QFileInfo(FFolders->InRoot("work")).canonicalFilePath());
    QCOMPARE(QFileInfo(QFile::decodeName(ReadRecording(RecordPath(Records(), here)).Folder)).canonicalFilePath(),
             QFileInfo(FFolders->InRoot()).canonicalFilePath());
}

void tst_processstart::cannotStart_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QByteArray>("folder");

    QTest::newRow("no such file") << QByteArray("C:\\bin\\missing") << QByteArray("C:\\bin\\");
    QTest::newRow("not executable") << QByteArray("C:\\bin\\plain") << QByteArray("C:\\bin\\");
    // Has the execute bit but neither a binary format nor a "#!" line. A shell would run it as a
    // script, so this row shows that none steps in.
    QTest::newRow("not a program") << QByteArray("C:\\bin\\text") << QByteArray("C:\\bin\\");
    // Folders usually carry execute bits, so permission alone does not make a program.
    QTest::newRow("a folder") << QByteArray("C:\\bin") << QByteArray("C:\\");
    // The program itself could start here; only the folder stands in the way.
    QTest::newRow("working folder missing") << QByteArray("C:\\bin\\rec") << QByteArray("C:\\nowhere\\");
    QTest::newRow("no program name") << QByteArray() << QByteArray("C:\\bin\\");
}

void tst_processstart::cannotStart()
{
    QFETCH(QByteArray, program);
    QFETCH(QByteArray, folder);
    QVERIFY(FFolders->Place("bin/rec"));
    QVERIFY(FFolders->Place("bin/plain", QFile::ReadOwner | QFile::WriteOwner));
    QFile text(FFolders->InRoot("bin/text"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("echo this is no program\n");
    text.close();
    QVERIFY(text.setPermissions(text.permissions() | QFile::ExeOwner));

    // Zero is the answer for a failed start, whichever step failed.
    QCOMPARE(CreateProcess(program, "rec x", folder, {}, Root()), pid_t(0));
    QVERIFY(QDir(Records()).isEmpty());
}

void tst_processstart::returnsAtOnceAndReapsTheProcess()
{
    QVERIFY(FFolders->Place("bin/rec"));
    const QByteArray fifo = QFile::encodeName(Records() + "/hold");
    QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
    qputenv("DIRLAKO_HOLD_FIFO", fifo);

    // The program holds until the FIFO is closed by its writer, which has not opened it yet:
    // CreateProcess must come back while it runs.
    const pid_t pid = CreateProcess("C:\\bin\\rec", "rec", "C:\\bin\\", {}, Root());
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(RecordPath(Records(), pid)), 10000);
    QVERIFY(!Gone(pid));

    // A non-blocking open for writing fails while no reader has the FIFO open, so the poll repeats
    // it until the program is reading. Closing the writer then gives the program its end of file.
    int writer = -1;
    // Opens once: the condition is evaluated more than once.
    QTRY_VERIFY_WITH_TIMEOUT(writer >= 0 || (writer = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0, 10000);
    ::close(writer);
    // Once it has ended, nothing is left of it, not even a zombie.
    QTRY_VERIFY_WITH_TIMEOUT(Gone(pid), 10000);
}

void tst_processstart::startsWithTheLimitThisProgramWasStartedWith()
{
    // This program raises its own soft descriptor limit at its start; a program it starts gets
    // the limit it was started with, and reads it for itself.
    rlimit own{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 512)
        QSKIP("the hard descriptor limit is 512 or less: there is nothing to raise");
    {
        // Lowering must come before raising: 512 is the soft limit RaiseDescriptorLimit finds, and
        // the one to be handed on after it has raised the limit to the hard one.
        LoweredDescriptorLimit started{512};
        QVERIFY(started.Lowered());
        RaiseDescriptorLimit();
        rlimit raised{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &raised), 0);
        QCOMPARE(raised.rlim_cur, own.rlim_max);
    }
    QCOMPARE(StartingDescriptorLimit().rlim_cur, rlim_t(512));
    QVERIFY(FFolders->Place("bin/rec"));
    const pid_t pid = CreateProcess("C:\\bin\\rec", "rec", "C:\\bin\\", {}, Root());
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(RecordPath(Records(), pid)), 10000);
    QCOMPARE(ReadRecording(RecordPath(Records(), pid)).DescriptorLimit, QByteArray("512"));
}

void tst_processstart::startsWithEverySignalAtItsDefault()
{
    // Whatever this program blocks or ignores (it blocks the termination signals for a reader
    // of its own), the started program has no signal blocked or ignored.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR1);
    QCOMPARE(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore{}, was{};
    // An ignored signal stays ignored across exec, as a blocked one stays blocked, whereas a
    // handler would be reset by exec itself. Both therefore need undoing for the started program.
    ignore.sa_handler = SIG_IGN;
    QCOMPARE(::sigaction(SIGUSR2, &ignore, &was), 0);
    // Made only once both old states have been saved, and runs on every way out, including a
    // failed check.
    auto restore = qScopeGuard([&] {
        ::sigaction(SIGUSR2, &was, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    });

    QVERIFY(FFolders->Place("bin/rec"));
    const pid_t pid = CreateProcess("C:\\bin\\rec", "rec", "C:\\bin\\", {}, Root());
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(RecordPath(Records(), pid)), 10000);
    QCOMPARE(ReadRecording(RecordPath(Records(), pid)).SignalMasks, QByteArray("0000000000000000 0000000000000000"));
}

void tst_processstart::defaultRootIsBesideTheProgramFile()
{
    // Build tree: <build>/dirlako and <build>/root. Installed: <prefix>/bin/dirlako and
    // <prefix>/lib/dirlako/root.
    QVERIFY(QDir().mkpath(FFolders->InRoot("build/root")));
    // No root folder lies beside this one, so the installed layout is expected: up from bin, then
    // into lib/dirlako/root. That folder is not created here, so the answer does not depend on its
    // existence.
    QVERIFY(QDir().mkpath(FFolders->InRoot("usr/bin")));
    QCOMPARE(SystemRootBeside(Root() + "/build"), Root() + "/build/root");
    QCOMPARE(SystemRootBeside(Root() + "/usr/bin"), Root() + "/usr/lib/dirlako/root");

    // The link names the running executable itself, whatever the working folder or the name it was
    // called by.
    const QString self = QFileInfo(QFile::symLinkTarget("/proc/self/exe")).absolutePath();
    QCOMPARE(DefaultSystemRoot(), SystemRootBeside(QFile::encodeName(self)));
}

QTEST_GUILESS_MAIN(tst_processstart)
#include "tst_processstart.moc"
