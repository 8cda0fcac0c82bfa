// The "Ep" nudge: the texts that a program start is built from, and the button itself, which
// starts a recording stand-in for the messenger command from a temporary system root.

#include "app/errordisplay.h"
#include "app/startprogram.h"
#include "app/uDirlako.h"
#include "system/processstart.h"
#include "tests/support/recording.h"
#include "tests/support/windowprobe.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QPlainTextEdit>
#include <QTimer>

// Checks the way from a host name to a started process, first as text and then as a real launch.
// The text cases compare StripQuotes and BuildProgramStart with byte strings written out in full.
// The launch cases place a recorder program under a temporary system root, start it through
// LaunchProgram or a click in a real window, and read back the words and the folder it noted. The
// window must be given that root before its button is pressed. Waits poll for the record, because
// the started process runs beside the test.
Q_DECLARE_METATYPE(QByteArrayList)

class tst_nudge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void stripQuotes_data();
    void stripQuotes();
    void buildProgramStart_data();
    void buildProgramStart();

    void launchKeepsTheWorkingFolderLimit();

    void epStartsTheMessengerCommand_data();
    void epStartsTheMessengerCommand();
    void eachPressStartsOneMore();
    void missingCommandIsSilent();

private:
    // Root and Records read through FFolders, so they may be called only once init has filled it.
    QByteArray Root() const { return FFolders->SystemRoot(); }
    QString Records() const { return FFolders->Records(); }
    // Waits for the record of pid and returns it.
    Recording RecordOf(int pid);
    // Opens the window on the test's system root, its host box and "Ep" button at hand; false
    // when they are not found.
    bool OpenWindow();

    // Declared before FWindow, so at destruction the window goes first and the folders it was
    // pointed at go after it.
    std::unique_ptr<RecorderFolders> FFolders;
    std::unique_ptr<TDirlako> FWindow;
    // FHost and FEp are children of FWindow, which owns them; they hold only from OpenWindow until
    // cleanup.
    QLineEdit* FHost = nullptr;
    QPushButton* FEp = nullptr;
};

void tst_nudge::initTestCase()
{
    // The cases that start something run copies of this program, so it is looked for once up
    // front, and a failure prints the path where it was expected.
    QVERIFY2(QFile::exists(ARGV_RECORDER), ARGV_RECORDER);
}

void tst_nudge::init()
{
    // Qt Test calls init before each data row, so a row's count of records is not disturbed by the
    // row before it.
    FFolders = std::make_unique<RecorderFolders>(ARGV_RECORDER);
    QVERIFY(FFolders->IsValid());
}

void tst_nudge::cleanup()
{
    // Only the window goes here; the folders stay until the next init replaces them.
    FWindow.reset();
}

Recording tst_nudge::RecordOf(int pid)
{
    const QString path = RecordPath(Records(), pid);
    // A failing QTRY macro leaves its function with a plain return, which does not compile in a
    // function that returns a Recording. The lambda gives it a void function to leave. After a
    // timeout the failure is noted, but control still goes on to ReadRecording.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(path), 10000); }();
    return ReadRecording(path);
}

bool tst_nudge::OpenWindow()
{
    FWindow = std::make_unique<TDirlako>(AnyFreePort);
    // Without this, the button would not look for NET.EXE in the folders that the test has filled.
    FWindow->SetSystemRoot(Root());
    FHost = FWindow->findChild<QLineEdit*>("eHablar");
    FEp = FWindow->findChild<QPushButton*>("bEp");
    return FHost && FEp;
}

void tst_nudge::stripQuotes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("stripped");

    QTest::newRow("quotes at both ends") << QByteArray(R"("C:\A B\x.exe")") << QByteArray(R"(C:\A B\x.exe)");
    // Stripping takes one quote per end and does not repeat: of the two on each side, the inner
    // one stays.
    QTest::newRow("only one from each end") << QByteArray(R"(""x"")") << QByteArray(R"("x")");
    QTest::newRow("quotes only inside") << QByteArray(R"(a"b"c)") << QByteArray(R"(a"b"c)");
    QTest::newRow("quote at the start only") << QByteArray(R"("abc)") << QByteArray("abc");
    QTest::newRow("quote at the end only") << QByteArray(R"(abc")") << QByteArray("abc");
    // The same single character is both first and last; once it is taken from the start there is
    // nothing left to take from the end.
    QTest::newRow("one quote alone") << QByteArray("\"") << QByteArray("");
    QTest::newRow("two quotes") << QByteArray("\"\"") << QByteArray("");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
}

void tst_nudge::stripQuotes()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, stripped);
    QCOMPARE(StripQuotes(text), stripped);
}

void tst_nudge::buildProgramStart_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QByteArray>("commandLine");
    QTest::addColumn<QByteArray>("programName");
    QTest::addColumn<QByteArray>("workingFolder");

    const QByteArray net = NetCommandPath;
    QTest::newRow("nudge pc2") << net << NudgeArguments("pc2")
                               << QByteArray(R"(C:\WINNT\SYSTEM32\NET.EXE SEND pc2 EP pc2 CONECTATE A DIRLAKO!)")
                               << QByteArray(R"(C:\WINNT\SYSTEM32\NET.EXE)") << QByteArray(R"(C:\WINNT\SYSTEM32\)");
    // The host is put in twice as it stands, so an empty one leaves two spaces in a row after SEND
    // and after EP.
    QTest::newRow("nudge, empty host") << net << NudgeArguments("")
                                       << QByteArray(R"(C:\WINNT\SYSTEM32\NET.EXE SEND  EP  CONECTATE A DIRLAKO!)")
                                       << net << QByteArray(R"(C:\WINNT\SYSTEM32\)");
    QTest::newRow("nudge, host with spaces") << net << NudgeArguments(" pc 2 ")
                                             << QByteArray(R"(C:\WINNT\SYSTEM32\NET.EXE SEND  pc 2  EP  pc 2  CONECTATE A DIRLAKO!)")
                                             << net << QByteArray(R"(C:\WINNT\SYSTEM32\)");
    // A space in the path puts quotes around it in the command line only; the program name and the
    // working folder stay bare.
    QTest::newRow("path with a space") << QByteArray(R"(C:\Program Files\Tool\run.exe)") << QByteArray("a b")
                                       << QByteArray(R"("C:\Program Files\Tool\run.exe" a b)")
                                       << QByteArray(R"(C:\Program Files\Tool\run.exe)") << QByteArray(R"(C:\Program Files\Tool\)");
    // The folder ends with the last backslash or colon, whichever comes later, and keeps that
    // character: here the colon of D: wins over the backslash before it.
    QTest::newRow("colon after the last backslash") << QByteArray(R"(C:\x\D:run)") << QByteArray("a")
                                                    << QByteArray(R"(C:\x\D:run a)") << QByteArray(R"(C:\x\D:run)")
                                                    << QByteArray(R"(C:\x\D:)");
    // Empty arguments still bring their separating space, hence the blank at the end of the
    // command line.
    QTest::newRow("drive only") << QByteArray("C:run.exe") << QByteArray("")
                                << QByteArray("C:run.exe ") << QByteArray("C:run.exe") << QByteArray("C:");
    QTest::newRow("no folder part") << QByteArray("NET.EXE") << QByteArray("x")
                                    << QByteArray("NET.EXE x") << QByteArray("NET.EXE") << QByteArray("");
}

void tst_nudge::buildProgramStart()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, arguments);
    // The maximised flag must come through unchanged and must not alter any of the three texts.
    for (const bool maximised : {false, true}) {
        const ProgramStart start = BuildProgramStart(path, arguments, maximised);
        QTEST(start.CommandLine, "commandLine");
        QTEST(start.ProgramName, "programName");
        QTEST(start.WorkingFolder, "workingFolder");
        QCOMPARE(start.Maximised, maximised);
    }
}

void tst_nudge::launchKeepsTheWorkingFolderLimit()
{
    // "C:\" + name + "\" is 254 characters for a name of 250: the longest folder that fits.
    for (const int length : {250, 251}) {
        const QByteArray name(length, 'f');
        QVERIFY(FFolders->Place(QString::fromLatin1(name) + "/rec"));
        const ProgramStart start = BuildProgramStart("C:\\" + name + "\\rec", "x", false);
        // The four extra characters are C, the colon and the two backslashes: 250 gives 254 and
        // 251 gives 255.
        QCOMPARE(start.WorkingFolder.size(), length + 4);
        const int pid = LaunchProgram(start, Root());
        if (start.WorkingFolder.size() <= MaxWorkingFolder) {
            QVERIFY(pid > 0);
            QCOMPARE(RecordOf(pid).Arguments, (QByteArrayList{"C:\\" + name + "\\rec", "x"}));
        } else {
            // The recorder was placed for the longer name as well, so the 0 comes from the
            // folder's length and not from a missing program.
            QCOMPARE(pid, 0);
        }
    }
}

void tst_nudge::epStartsTheMessengerCommand_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArrayList>("arguments"); // after the program name

    using L = QByteArrayList;
    // The tail is three words because the command line is split at spaces and nothing in it is
    // quoted.
    const L tail{"CONECTATE", "A", "DIRLAKO!"};
    QTest::newRow("pc2") << "pc2" << L{"SEND", "pc2", "EP", "pc2"} + tail;
    // The words that the command sees: an empty host makes EP the name, as on the system.
    QTest::newRow("empty host") << "" << L{"SEND", "EP"} + tail;
    QTest::newRow("host with spaces") << "pc 2" << L{"SEND", "pc", "2", "EP", "pc", "2"} + tail;
    QTest::newRow("shell separator") << "pc2; rm -rf ~" << L{"SEND", "pc2;", "rm", "-rf", "~", "EP", "pc2;", "rm", "-rf", "~"} + tail;
    QTest::newRow("command substitution") << "$(touch CANARY)" << L{"SEND", "$(touch", "CANARY)", "EP", "$(touch", "CANARY)"} + tail;
    QTest::newRow("backquotes and pipe") << "`touch CANARY`|x" << L{"SEND", "`touch", "CANARY`|x", "EP", "`touch", "CANARY`|x"} + tail;
    // Double quotes are taken out during the split and keep the space between them, so a"b c"
    // arrives as the one word ab c.
    QTest::newRow("quotes group words") << "a\"b c\"" << L{"SEND", "ab c", "EP", "ab c"} + tail;
    QTest::newRow("UTF-8 passes unchanged") << QString::fromUtf8("equipo-ñ") << L{"SEND", "equipo-ñ", "EP", "equipo-ñ"} + tail;
}

void tst_nudge::epStartsTheMessengerCommand()
{
    QFETCH(QString, host);
    QFETCH(QByteArrayList, arguments);
    QVERIFY(FFolders->Place("WINNT/SYSTEM32/NET.EXE"));
    QVERIFY(OpenWindow());
    FHost->setText(host);

    // Shell characters must stay words: run where a shell would have created the canary.
    const QString here = QDir::currentPath();
    // A relative CANARY made by a shell would land in the current folder or in the command's
    // working folder; both are looked at below.
    QVERIFY(QDir::setCurrent(Records()));
    FEp->click();
    // Put back before the first check, since a failing check leaves the function at once and later
    // cases would run in the wrong folder.
    QDir::setCurrent(here);

    QTRY_COMPARE_WITH_TIMEOUT(Recordings(Records()).size(), 1, 10000);
    const Recording r = ReadRecording(Recordings(Records()).first());
    // The program sees its Windows path as its own name, although the file that ran lies under the
    // temporary root.
    QCOMPARE(r.Arguments.value(0), QByteArray(R"(C:\WINNT\SYSTEM32\NET.EXE)"));
    QCOMPARE(r.Arguments.mid(1), arguments);
    // Both sides are resolved to canonical paths, so a symbolic link on the way to the temporary
    // folder makes no difference.
    QCOMPARE(QFileInfo(QFile::decodeName(r.Folder)).canonicalFilePath(),
             QFileInfo(FFolders->InRoot("WINNT/SYSTEM32")).canonicalFilePath());
    QVERIFY(!QFile::exists(Records() + "/CANARY"));
    QVERIFY(!QFile::exists(FFolders->InRoot("WINNT/SYSTEM32/CANARY")));
    QCOMPARE(FHost->text(), host);
}

void tst_nudge::eachPressStartsOneMore()
{
    QVERIFY(FFolders->Place("WINNT/SYSTEM32/NET.EXE"));
    QVERIFY(OpenWindow());
    FHost->setText("pc2");

    FEp->click();
    // Pressed again without waiting for the first start. Records are named by pid, so two
    // processes leave two files, and as both must hold the same words their order does not matter.
    FEp->click();
    QTRY_COMPARE_WITH_TIMEOUT(Recordings(Records()).size(), 2, 10000);
    for (const QString& file : Recordings(Records())) {
        const Recording r = ReadRecording(file);
        QCOMPARE(r.Arguments, (QByteArrayList{R"(C:\WINNT\SYSTEM32\NET.EXE)", "SEND", "pc2", "EP", "pc2", "CONECTATE", "A",
                                              "DIRLAKO!"}));
        QCOMPARE(QFileInfo(QFile::decodeName(r.Folder)).canonicalFilePath(),
                 QFileInfo(FFolders->InRoot("WINNT/SYSTEM32")).canonicalFilePath());
    }
}

void tst_nudge::missingCommandIsSilent()
{
    // An empty system root: the command cannot be started, and the window says nothing.
    QVERIFY(OpenWindow());
    QPlainTextEdit* memo = FWindow->findChild<QPlainTextEdit*>("Memo");
    QVERIFY(memo);
    FHost->setText("pc2");
    const QString before = memo->toPlainText();

    QStringList boxes;
    errordisplay::SetBoxHook([&](QMessageBox& box) {
        boxes << box.text();
        // Should a box appear after all, it is accepted from the event loop, so the case fails at
        // the comparison below and does not hang.
        QTimer::singleShot(0, &box, &QMessageBox::accept);
    });

    // Shows first that the start really fails with 0, so the silence after the click is that of a
    // failed start.
    QCOMPARE(LaunchProgram(BuildProgramStart(NetCommandPath, NudgeArguments("pc2"), false), Root()), 0);
    FEp->click();
    // The hook holds a reference to the local list and must be gone before this function ends.
    errordisplay::SetBoxHook({});
    QCOMPARE(boxes, QStringList());
    QCOMPARE(memo->toPlainText(), before);
}

QTEST_MAIN(tst_nudge)
#include "tst_nudge.moc"
