// The desktop notification of lines that arrive while the window is not active, tested
// against a real notification server: dunst, started on demand by a session bus of the test's
// own, on an X server of the test's own, with a configuration of the test's own. What dunst
// was sent is read back with dunstctl: how many notifications it shows, and, once they are
// closed, its history, which holds the text as sent ("body") and what dunst renders from it
// ("message"). A rule of that configuration marks in the rendered text the notifications that
// come with the hints desktop-entry "dirlako" and transient.
//
// A session without a notification server (a bus that starts no services) and a session
// without a bus (an address where none listens) are tried with the built program, as a process
// keeps the session bus it found first; so is the end of the program on SIGTERM, and a session
// where no bus is set at all, on an X server of its own with dbus-launch at hand, after which
// no process of the program's making may be left.
//
// Lines come from a peer on loopback to the window's listener, on a port of its own; the
// built program listens on port 6711, in the test's own network. Without Xvfb,
// dbus-daemon or dunst the tests that need them skip.

#include "app/notification.h"
#include "app/uDirlako.h"
#include "platform/reverselookup.h"
#include "protocol/NMMSG.h"
#include "tests/support/besideanother.h"
#include "tests/support/frames.h"
#include "tests/support/loopbackclient.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/postonce.h"
#include "tests/support/programport.h"
#include "tests/support/runtool.h"
#include "tests/support/sessionbus.h"
#include "tests/support/step.h"
#include "tests/support/testsession.h"
#include "tests/support/windowprobe.h"
#include "tests/support/xvfb.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

namespace {

constexpr int Bound = 20000;

// The test's session, made before the application; its folder holds dunst's configuration too.
const TestSession* gSession = nullptr;

// dunst's configuration: nothing expires, the program's icon is found in the build tree, and
// the rule shows in the rendered text that the hints came.
QByteArray DunstConfiguration(const QString& icons)
{
    return "[global]\n"
           "    monitor = 0\n"
           "    follow = none\n"
           "    width = 300\n"
           "    height = 200\n"
           "    origin = top-right\n"
           "    offset = 10x10\n"
           "    font = DejaVu Sans 10\n"
           "    markup = full\n"
           "    format = \"<b>%s</b>\\n%b\"\n"
           "    show_indicators = no\n"
           "    idle_threshold = 0\n"
           "    history_length = 100\n"
           "    enable_recursive_icon_lookup = false\n"
           "    icon_path = " + QFile::encodeName(icons) + "\n"
           // The context menu's choice: the "Responder" action, as a user picks it.
           "    dmenu = /usr/bin/grep -m1 Responder\n"
           "[urgency_low]\n"
           "    timeout = 0\n"
           "[urgency_normal]\n"
           "    timeout = 0\n"
           "[urgency_critical]\n"
           "    timeout = 0\n"
           "[dirlako]\n"
           "    desktop_entry = dirlako\n"
           "    match_transient = yes\n"
           "    format = \"<b>%s</b>\\n%b\\n(dirlako, transient)\"\n";
}

constexpr char HintsMark[] = "\n(dirlako, transient)";

// One notification as dunst's history keeps it.
struct Kept {
    qint64 id = -1;
    QString summary, body, message, appName, icon, defaultAction;
};

ToolRun Dunstctl(const QStringList& arguments)
{
    return RunTool(QStringLiteral("dunstctl"), arguments, {.bound = Bound});
}

// How many notifications dunst shows now, or -1.
int Displayed()
{
    const ToolRun run = Dunstctl({QStringLiteral("count"), QStringLiteral("displayed")});
    bool ok = false;
    const int count = run.Out.trimmed().toInt(&ok);
    return run.Succeeded() && ok ? count : -1;
}

// The closed notifications, newest first.
QList<Kept> History()
{
    const ToolRun run = Dunstctl({QStringLiteral("history")});
    QList<Kept> kept;
    if (!run.Succeeded())
        return kept;
    const QJsonArray entries = QJsonDocument::fromJson(run.Out).object().value(QLatin1String("data")).toArray().at(0).toArray();
    for (const QJsonValue& entry : entries) {
        const QJsonObject fields = entry.toObject();
        auto field = [&](const char* name) { return fields.value(QLatin1String(name)).toObject().value(QLatin1String("data")); };
        kept.append({qint64(field("id").toDouble()), field("summary").toString(), field("body").toString(),
                     field("message").toString(), field("appname").toString(), field("icon_path").toString(),
                     field("default_action_name").toString()});
    }
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.id > b.id; });
    return kept;
}

// The processes whose environment holds the entry mark, but for the one ignored: a program
// and whatever it started, and they started, ... (pid and command line).
QStringList MarkedProcesses(const QByteArray& mark, qint64 ignored = 0)
{
    QStringList found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || pid == ignored)
            continue;
        // Unreadable (another user's, or gone meanwhile), or empty (a zombie's): not of interest.
        QFile environment(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environment.open(QIODevice::ReadOnly) || !environment.readAll().split('\0').contains(mark))
            continue;
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        const QByteArray line = command.open(QIODevice::ReadOnly) ? command.readAll().replace('\0', ' ').trimmed() : QByteArray();
        found.append(entry + QLatin1Char(' ') + QString::fromLocal8Bit(line));
    }
    return found;
}

} // namespace

class tst_notification : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    // What a notification says, from the bytes of a line.
    void summary_data();
    void summary();
    void body_data();
    void body();

    // The window and a real server.
    void oneNotificationPerAbsence();
    void summaryOfTheAbsence_data();
    void summaryOfTheAbsence();
    void noneWhileActive();
    void textAsThePaneShowsIt_data();
    void textAsThePaneShowsIt();
    void activationClosesIt();
    void defaultActionActivatesTheWindow();
    void replyActionFillsTheHostBox();
    void closedWhenTheWindowGoes();

    // The built program.
    void closedWhenTheProgramEnds();
    void silentWithoutServerOrBus_data();
    void silentWithoutServerOrBus();
    void noBusSetNoneStarted_data();
    void noBusSetNoneStarted();

private:
    void NeedsServer();
    // A line from another machine, shown in the window's pane.
    void LineArrives(const QByteArray& from, const QByteArray& text, const QString& shown);
    void LineArrives(const QByteArray& text) { LineArrives("otra", text, QString::fromUtf8(text)); }
    // Waits until dunst has been told of every line so far and shows one notification.
    void OneShown();
    // Closes what dunst shows and takes the newest notification of its history, which has
    // grown by one.
    void CloseAllAndTakeNewest(Kept& kept);
    // The built program on the test's display, with the session bus at busAddress; it listens.
    void StartProgram(const QByteArray& busAddress, const QByteArray& loggingRules);
    // SIGTERM; it ends with exit code 0.
    void EndProgram();

    BesideAnother FDesk;
    QString FProblem; // why the tests that need a server skip
    int FHistory = 0; // notifications in dunst's history before the test closed any
    QString FProgramFile;
    QProcess FProgram;
};

void tst_notification::initTestCase()
{
    const QString program = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (QFileInfo(program).isExecutable())
        FProgramFile = program;
    FProblem = gSession->Problem();
    if (!FProblem.isEmpty())
        return;
    // The dunst of the test's bus, started on demand by the first call.
    const ToolRun debug = Dunstctl({QStringLiteral("debug")});
    if (!debug.Succeeded())
        FProblem = QStringLiteral("dunst does not answer on the test's bus: ") + QString::fromLocal8Bit(debug.Err);
}

void tst_notification::NeedsServer()
{
    if (!FProblem.isEmpty())
        QSKIP(qPrintable(FProblem));
    FHistory = int(History().size());
    QCOMPARE(Displayed(), 0);
}

void tst_notification::cleanup()
{
    FDesk.Close();
    if (FProgram.state() != QProcess::NotRunning) {
        FProgram.kill();
        FProgram.waitForFinished(Bound);
    }
    if (FProblem.isEmpty())
        Dunstctl({QStringLiteral("close-all")});
}

void tst_notification::LineArrives(const QByteArray& from, const QByteArray& text, const QString& shown)
{
    // A peer of the test's own: it sends the bytes as they are, zero bytes too.
    WindowProbe probe(*FDesk.window);
    LoopbackClient peer(probe.NMMSGServ().LocalPort());
    QVERIFY(peer.Send(Frame(from, text)));
    QTRY_COMPARE_WITH_TIMEOUT(peer.Received().size(), 16, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(probe.Memo()->Model().Text().contains(QString::fromUtf8(from) + " > " + shown), Bound);
}

void tst_notification::OneShown()
{
    WindowProbe probe(*FDesk.window);
    QTRY_VERIFY_WITH_TIMEOUT(probe.Notification()->Settled(), Bound);
    QTRY_COMPARE_WITH_TIMEOUT(Displayed(), 1, Bound);
}

void tst_notification::CloseAllAndTakeNewest(Kept& kept)
{
    const ToolRun closed = Dunstctl({QStringLiteral("close-all")});
    QVERIFY2(closed.Succeeded(), closed.Err.constData());
    const QList<Kept> history = History();
    QCOMPARE(history.size(), FHistory + 1);
    FHistory = int(history.size());
    kept = history.value(0);
}

void tst_notification::summary_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<int>("lines");
    QTest::addColumn<QString>("summary");
    const QString n = QStringLiteral("ñ");
    const QString smile = QStringLiteral("\U0001F600");
    const QString dots = QStringLiteral("…");
    QTest::newRow("one line") << QByteArray("alice") << 1 << QStringLiteral("alice");
    // The count is the absence's, the name the newest line's writer: not a count of that writer's.
    QTest::newRow("two lines") << QByteArray("bob") << 2 << QStringLiteral("2 líneas, la última de bob");
    QTest::newRow("twelve lines") << QByteArray("bob") << 12 << QStringLiteral("12 líneas, la última de bob");
    QTest::newRow("empty name") << QByteArray() << 3 << QStringLiteral("3 líneas, la última de ");
    // A name is no format: its own placeholders stay as they are.
    QTest::newRow("placeholders in the name") << QByteArray("%1 %2") << 2 << QStringLiteral("2 líneas, la última de %1 %2");
    QTest::newRow("markup in the name") << QByteArray("<b>x</b>") << 1 << QStringLiteral("<b>x</b>");
    QTest::newRow("zero byte in the name") << QByteArray("al\0ice", 6) << 1 << QStringLiteral("al");
    QTest::newRow("not UTF-8") << QByteArray("jos\xe9") << 1 << QStringLiteral("jos\uFFFD");
    QTest::newRow("noncharacter") << QByteArray("jos\xef\xbf\xbf") << 1 << QStringLiteral("jos\uFFFD");
    // A long name: at most 64 characters, the ellipsis included, cut between characters.
    QTest::newRow("64 characters") << QByteArray(64, 'a') << 1 << QString(64, QLatin1Char('a'));
    QTest::newRow("65 characters") << QByteArray(65, 'a') << 1 << QString(63, QLatin1Char('a')) + dots;
    QTest::newRow("200 bytes, counted") << QByteArray(200, 'a') << 3
                                        << QStringLiteral("3 líneas, la última de ") + QString(63, QLatin1Char('a')) + dots;
    QTest::newRow("3000 bytes") << QByteArray(3000, 'a') << 1 << QString(63, QLatin1Char('a')) + dots;
    QTest::newRow("two-byte characters") << n.repeated(65).toUtf8() << 1 << n.repeated(63) + dots;
    QTest::newRow("64 two-byte characters") << n.repeated(64).toUtf8() << 1 << n.repeated(64);
    // A character outside the basic plane counts once and is never cut in two.
    QTest::newRow("wide character at the cut") << (QString(62, QLatin1Char('a')) + smile + "bc").toUtf8() << 1
                                              << QString(62, QLatin1Char('a')) + smile + dots;
    QTest::newRow("wide character behind the cut") << (QString(63, QLatin1Char('a')) + smile + "b").toUtf8() << 1
                                                  << QString(63, QLatin1Char('a')) + dots;
    QTest::newRow("wide characters") << smile.repeated(100).toUtf8() << 1 << smile.repeated(63) + dots;
    // A character's bytes that end at the cut: the cut is made in the decoded name.
    QTest::newRow("three-byte character across the cut") << QByteArray(62, 'a') + "\xe2\x82\xac" "bc" << 1
                                                         << QString(62, QLatin1Char('a')) + QStringLiteral("€") + dots;
    QTest::newRow("not UTF-8 at the cut") << QByteArray(63, 'a') + "\xe2\x82" "bc" << 1
                                          << QString(63, QLatin1Char('a')) + dots;
}

void tst_notification::summary()
{
    QFETCH(QByteArray, from);
    QFETCH(int, lines);
    QFETCH(QString, summary);
    QCOMPARE(NotificationSummary(from, lines), summary);
}

void tst_notification::body_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("markup");
    QTest::addColumn<QString>("body");
    const QString n = QStringLiteral("ñ");
    const QString smile = QStringLiteral("\U0001F600");
    QTest::newRow("plain") << QByteArray("<b>x</b> &amp;") << false << QStringLiteral("<b>x</b> &amp;");
    QTest::newRow("escaped for markup") << QByteArray("<b>x</b> &amp;") << true
                                        << QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp;amp;");
    QTest::newRow("zero byte") << QByteArray("antes\0despues", 13) << false << QStringLiteral("antes");
    QTest::newRow("zero byte first") << QByteArray("\0despues", 8) << false << QString();
    QTest::newRow("not UTF-8") << QByteArray("caf\xe9 y t\xc3") << false << QStringLiteral("caf\uFFFD y t\uFFFD");
    QTest::newRow("rows") << QByteArray("uno\r\ndos\rtres\ncuatro\xe2\x80\xa9" "cinco") << false
                          << QStringLiteral("uno\ndos\ntres\ncuatro\ncinco");
    QTest::newRow("frame marks") << QByteArray("a\xef\xb7\x90" "b") << false << QStringLiteral("a\uFFFDb");
    QTest::newRow("noncharacters") << QByteArray("\xef\xb7\xaf" "a\xef\xbf\xbe" "b\xf0\x9f\xbf\xbf" "c\xf4\x8f\xbf\xbe") << false
                                   << QStringLiteral("\uFFFDa\uFFFDb\uFFFDc\uFFFD");
    QTest::newRow("not noncharacters") << QByteArray("\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\x98\x80") << false
                                       << QStringLiteral("\uFDF0\uFFFD\U0001F600");
    QTest::newRow("500 characters") << n.repeated(500).toUtf8() << false << n.repeated(500);
    QTest::newRow("501 characters") << n.repeated(501).toUtf8() << false << n.repeated(500);
    // A character outside the basic plane counts once and is never cut in two.
    QTest::newRow("wide character at the end") << (QString(499, QLatin1Char('a')) + smile + "b").toUtf8() << false
                                               << QString(499, QLatin1Char('a')) + smile;
    QTest::newRow("wide character behind the end") << (QString(500, QLatin1Char('a')) + smile).toUtf8() << false
                                                   << QString(500, QLatin1Char('a'));
    QTest::newRow("wide characters") << smile.repeated(600).toUtf8() << false << smile.repeated(500);
    // The text is cut first, then escaped: the markup does not count.
    QTest::newRow("cut, then escaped") << (QByteArray(499, 'a') + "<b>") << true << QString(499, QLatin1Char('a')) + "&lt;";
}

void tst_notification::body()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, markup);
    QFETCH(QString, body);
    QCOMPARE(NotificationBody(text, markup), body);
}

void tst_notification::oneNotificationPerAbsence()
{
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("hola"));
    STEP(LineArrives("sigues ahi?"));
    STEP(OneShown());
    Kept kept;
    STEP(CloseAllAndTakeNewest(kept));
    QCOMPARE(kept.summary, QStringLiteral("2 líneas, la última de otra"));
    QCOMPARE(kept.body, QStringLiteral("sigues ahi?"));
    QCOMPARE(kept.appName, QStringLiteral("Dirlako"));
    QCOMPARE(kept.defaultAction, QStringLiteral("default"));
    QCOMPARE(QFileInfo(kept.icon).fileName(), QStringLiteral("dirlako.png"));
    QVERIFY2(kept.message.endsWith(QLatin1String(HintsMark)), qPrintable(kept.message));
}

void tst_notification::summaryOfTheAbsence_data()
{
    QTest::addColumn<QByteArrayList>("writers"); // of one line each, in turn
    QTest::addColumn<QString>("summary");
    const QByteArray longName(200, 'x');
    const QString longShown = QString(63, QLatin1Char('x')) + QStringLiteral("…");
    QTest::newRow("one line") << QByteArrayList{"ann"} << QStringLiteral("ann");
    QTest::newRow("three writers") << QByteArrayList{"ann", "bob", "carl"} << QStringLiteral("3 líneas, la última de carl");
    QTest::newRow("the first writer again") << QByteArrayList{"ann", "bob", "ann"}
                                            << QStringLiteral("3 líneas, la última de ann");
    QTest::newRow("a long name alone") << QByteArrayList{longName} << longShown;
    QTest::newRow("a long name last") << QByteArrayList{"ann", longName} << QStringLiteral("2 líneas, la última de ") + longShown;
    QTest::newRow("a longer name first") << QByteArrayList{QByteArray(3000, 'y'), "bob"}
                                         << QStringLiteral("2 líneas, la última de bob");
}

void tst_notification::summaryOfTheAbsence()
{
    QFETCH(QByteArrayList, writers);
    QFETCH(QString, summary);
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(FDesk.UserWorksElsewhere());
    for (qsizetype i = 0; i < writers.size(); ++i) {
        const QByteArray text = "linea " + QByteArray::number(i + 1);
        STEP(LineArrives(writers[i], text, QString::fromLatin1(text)));
    }
    STEP(OneShown());
    Kept kept;
    STEP(CloseAllAndTakeNewest(kept));
    QCOMPARE(kept.summary, summary);
    QCOMPARE(kept.body, QStringLiteral("linea %1").arg(writers.size()));
}

void tst_notification::noneWhileActive()
{
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(LineArrives("hola"));
    STEP(LineArrives("que tal"));
    QVERIFY(FDesk.window->isActiveWindow());
    // The next absence shows its first line alone: the lines before it were not counted,
    // and no notification of them was shown and closed.
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("y ahora?"));
    STEP(OneShown());
    Kept kept;
    STEP(CloseAllAndTakeNewest(kept));
    QCOMPARE(kept.summary, QStringLiteral("otra"));
    QCOMPARE(kept.body, QStringLiteral("y ahora?"));
}

void tst_notification::textAsThePaneShowsIt_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");   // in the pane
    QTest::addColumn<QString>("summary"); // as sent
    QTest::addColumn<QString>("body");    // as sent
    const QString n = QStringLiteral("ñ");
    // dunst announces body-markup: the body comes escaped and renders as the text itself; the
    // summary is plain text, which dunst escapes itself.
    QTest::newRow("markup") << QByteArray("<i>otra</i>") << QByteArray("<b>x</b> &amp;") << "<b>x</b> &amp;"
                            << "<i>otra</i>" << "&lt;b&gt;x&lt;/b&gt; &amp;amp;";
    QTest::newRow("zero byte") << QByteArray("otra") << QByteArray("hola\0adios", 10) << "hola"
                               << "otra" << "hola";
    QTest::newRow("not UTF-8") << QByteArray("jos\xe9") << QByteArray("caf\xe9") << "caf\uFFFD"
                               << "jos\uFFFD" << "caf\uFFFD";
    QTest::newRow("rows") << QByteArray("otra") << QByteArray("uno\r\ndos") << "uno\r\ndos" << "otra" << "uno\ndos";
    // Allowed in D-Bus strings, but refused by some of its implementations (sd-bus, on which
    // dunstctl's history is read, and some servers are built).
    QTest::newRow("noncharacters") << QByteArray("o\xef\xbf\xbftra") << QByteArray("a\xef\xbf\xbe" "b\xf4\x8f\xbf\xbf")
                                   << "a\uFFFEb\U0010FFFF" << "o\uFFFDtra" << "a\uFFFDb\uFFFD";
    QTest::newRow("long") << QByteArray("otra") << n.repeated(600).toUtf8() << n.repeated(600) << "otra"
                          << n.repeated(500);
    // Cut between characters: a cut inside one's bytes would not be UTF-8, and the bus would
    // refuse the whole notification.
    QTest::newRow("long name") << n.repeated(100).toUtf8() << QByteArray("hola") << "hola"
                               << n.repeated(63) + QStringLiteral("…") << "hola";
}

void tst_notification::textAsThePaneShowsIt()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    QFETCH(QString, summary);
    QFETCH(QString, body);
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives(from, text, shown));
    STEP(OneShown());
    Kept kept;
    STEP(CloseAllAndTakeNewest(kept));
    QCOMPARE(kept.summary, summary);
    QCOMPARE(kept.body, body);
    // What dunst renders holds the text as sent: markup in it stays text.
    QVERIFY2(kept.message.contains(body), qPrintable(kept.message));
}

void tst_notification::activationClosesIt()
{
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("hola"));
    STEP(OneShown());
    FDesk.window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(FDesk.window.get()));
    QTRY_COMPARE_WITH_TIMEOUT(Displayed(), 0, Bound);
    const QList<Kept> history = History();
    QCOMPARE(history.size(), FHistory + 1);
    FHistory = int(history.size());
    QCOMPARE(history.value(0).body, QStringLiteral("hola"));
    // The next absence has a notification of its own, counted afresh.
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("otra vez"));
    STEP(OneShown());
    Kept kept;
    STEP(CloseAllAndTakeNewest(kept));
    QVERIFY(kept.id != history.value(0).id);
    QCOMPARE(kept.summary, QStringLiteral("otra"));
    QCOMPARE(kept.body, QStringLiteral("otra vez"));
}

void tst_notification::defaultActionActivatesTheWindow()
{
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("hola"));
    STEP(OneShown());
    // As a click on the notification does.
    const ToolRun action = Dunstctl({QStringLiteral("action"), QStringLiteral("0")});
    QVERIFY2(action.Succeeded(), action.Err.constData());
    QVERIFY(QTest::qWaitForWindowActive(FDesk.window.get()));
    QTRY_COMPARE_WITH_TIMEOUT(Displayed(), 0, Bound);
}

void tst_notification::replyActionFillsTheHostBox()
{
    STEP(NeedsServer());
    STEP(FDesk.Open());
    WindowProbe probe(*FDesk.window);
    probe.eHablar()->setText(QStringLiteral("antes"));
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("hola"));
    // The machine as the pane's line shows it, once its lookup has ended.
    QTRY_COMPARE_WITH_TIMEOUT(probe.Names().Lookups().Answered(), 1, Bound);
    const LineRecord* line = probe.Memo()->Model().NewestReceived();
    QVERIFY(line && line->machine);
    const QString machine = line->machine->Shown();
    STEP(OneShown());
    // Chosen from dunst's context menu (its dmenu picks "Responder").
    const ToolRun menu = Dunstctl({QStringLiteral("context")});
    QVERIFY2(menu.Succeeded(), menu.Err.constData());
    QVERIFY(QTest::qWaitForWindowActive(FDesk.window.get()));
    QTRY_COMPARE_WITH_TIMEOUT(probe.eHablar()->text(), machine, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(probe.eMsg()->hasFocus(), Bound);
    QVERIFY(!probe.OffersPopup()->IsOpen());
    QTRY_COMPARE_WITH_TIMEOUT(Displayed(), 0, Bound);
    // Nothing was sent: the pane holds the received line only.
    QCOMPARE(probe.Memo()->Model().Text(), QStringLiteral("otra > hola\r\n"));
}

void tst_notification::closedWhenTheWindowGoes()
{
    STEP(NeedsServer());
    STEP(FDesk.Open());
    STEP(FDesk.UserWorksElsewhere());
    STEP(LineArrives("hola"));
    STEP(OneShown());
    // The next line's notification may still be on its way, or waiting for its turn, when the
    // window goes.
    STEP(LineArrives("adios"));
    FDesk.window.reset();
    // Closed by the time the window is gone: the end waits for the server.
    QCOMPARE(Displayed(), 0);
    QCOMPARE(History().size(), FHistory + 1);
}

void tst_notification::StartProgram(const QByteArray& busAddress, const QByteArray& loggingRules)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLocal8Bit(busAddress));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QString::fromLatin1(loggingRules));
    FProgram.setProcessEnvironment(environment);
    FProgram.start(FProgramFile, {});
    QVERIFY(FProgram.waitForStarted(Bound));
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackClient(ProgramPort).Connected(), Bound);
}

void tst_notification::EndProgram()
{
    QCOMPARE(::kill(pid_t(FProgram.processId()), SIGTERM), 0);
    QVERIFY(FProgram.waitForFinished(Bound));
    QCOMPARE(FProgram.exitStatus(), QProcess::NormalExit);
    QCOMPARE(FProgram.exitCode(), 0);
}

void tst_notification::closedWhenTheProgramEnds()
{
    STEP(NeedsServer());
    if (FProgramFile.isEmpty())
        QSKIP("the program is not built");
    // Nothing gives the program's window the focus on a display without a window manager.
    STEP(StartProgram(gSession->Bus()->Address(), ""));
    const PostOutcome posted = PostOnce("127.0.0.1", "otra", "hola");
    QVERIFY2(posted.Delivered, posted.Error.constData());
    QTRY_COMPARE_WITH_TIMEOUT(Displayed(), 1, Bound);
    STEP(EndProgram());
    QCOMPARE(Displayed(), 0);
    const QList<Kept> history = History();
    QCOMPARE(history.size(), FHistory + 1);
    QCOMPARE(history.value(0).body, QStringLiteral("hola"));
}

void tst_notification::silentWithoutServerOrBus_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::addColumn<bool>("logged");
    QTest::addColumn<QByteArray>("logLine"); // with the category on
    QTest::newRow("no server") << true << false << QByteArray();
    QTest::newRow("no server, logged") << true << true
                                       << QByteArray("dirlako.notification: no notification server: "
                                                     "\"org.freedesktop.DBus.Error.ServiceUnknown\"");
    QTest::newRow("no bus") << false << false << QByteArray();
    QTest::newRow("no bus, logged") << false << true << QByteArray("dirlako.notification: no session bus: ");
}

void tst_notification::silentWithoutServerOrBus()
{
    QFETCH(bool, withBus);
    QFETCH(bool, logged);
    QFETCH(QByteArray, logLine);
    if (gSession->Server().Display().isEmpty())
        QSKIP("Xvfb could not be started (Debian package xvfb)");
    if (FProgramFile.isEmpty())
        QSKIP("the program is not built");
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // A session bus that starts no services: there is no notification server on it.
    std::unique_ptr<SessionBus> bus;
    QByteArray address = "unix:path=" + QFile::encodeName(folder.path()) + "/no-bus";
    if (withBus) {
        bus = std::make_unique<SessionBus>(folder.path(), QStringList(), QProcessEnvironment::systemEnvironment());
        QVERIFY2(bus->Started(), "dbus-daemon (Debian package dbus) did not start");
        address = bus->Address();
    }
    const QByteArray rules = logged ? "dirlako.transcript.debug=true\ndirlako.notification.debug=true"
                                    : "dirlako.transcript.debug=true";
    QByteArray said;
    connect(&FProgram, &QProcess::readyReadStandardError, this, [&] { said += FProgram.readAllStandardError(); });
    const auto stopReading = qScopeGuard([this] { disconnect(&FProgram, &QProcess::readyReadStandardError, this, nullptr); });
    STEP(StartProgram(address, rules));
    // Each line is answered and shown, and the window takes the next at once.
    for (const QByteArray& text : {QByteArray("hola"), QByteArray("sigues ahi?")}) {
        const PostOutcome posted = PostOnce("127.0.0.1", "otra", text);
        QVERIFY2(posted.Delivered, posted.Error.constData());
        QTRY_VERIFY_WITH_TIMEOUT(said.contains("dirlako.transcript: otra > " + text + '\n'), Bound);
    }
    // The bus's answer comes when it comes: with the category on, the program tells of it
    // before it is ended.
    if (logged)
        QTRY_VERIFY_WITH_TIMEOUT(said.contains(logLine), Bound);
    STEP(EndProgram());
    said += FProgram.readAllStandardError();
    // Nothing but the transcript's lines, and with the category on, what became of each line.
    QList<QByteArray> lines = said.split('\n');
    lines.removeAll(QByteArray());
    QList<QByteArray> shown, rest;
    for (const QByteArray& line : std::as_const(lines))
        (line.startsWith("dirlako.transcript: ") ? shown : rest).append(line);
    QCOMPARE(shown, (QList<QByteArray>{"dirlako.transcript: otra > hola", "dirlako.transcript: otra > sigues ahi?"}));
    if (!logged) {
        QCOMPARE(rest, QList<QByteArray>());
        return;
    }
    QVERIFY2(!rest.isEmpty(), "nothing logged");
    for (const QByteArray& line : rest)
        QVERIFY2(line.startsWith(logLine), line.constData());
}

void tst_notification::noBusSetNoneStarted_data()
{
    QTest::addColumn<bool>("addressSet"); // empty, as libdbus takes for none
    QTest::addColumn<QString>("runtimeBus"); // what $XDG_RUNTIME_DIR/bus is: "", "file", "link", "socket"
    QTest::addColumn<bool>("notified");
    QTest::newRow("no address, no runtime bus") << false << QString() << false;
    QTest::newRow("empty address") << true << QString() << false;
    // libdbus takes only a socket there (the entry itself), and otherwise autolaunches one.
    QTest::newRow("runtime bus not a socket") << false << QStringLiteral("file") << false;
    QTest::newRow("runtime bus a link to a bus") << false << QStringLiteral("link") << false;
    QTest::newRow("runtime bus") << false << QStringLiteral("socket") << true;
}

void tst_notification::noBusSetNoneStarted()
{
    QFETCH(bool, addressSet);
    QFETCH(QString, runtimeBus);
    QFETCH(bool, notified);
    if (FProgramFile.isEmpty())
        QSKIP("the program is not built");
    if (!FProblem.isEmpty())
        QSKIP(qPrintable(FProblem));
    // Without dbus-launch, libdbus cannot autolaunch a bus, and the program could not leave one.
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-launch")).isEmpty())
        QSKIP("dbus-launch is not installed (Debian package dbus-x11)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed (Debian package xdotool)");
    // An X server of the row's own: an autolaunched bus is tied to the display it was made on.
    Xvfb server;
    QVERIFY2(!server.Display().isEmpty(), "Xvfb did not start");
    QTemporaryDir folder, runtime;
    QVERIFY(folder.isValid() && runtime.isValid());
    // A copy of the program, whose nudge starts a messenger command that writes down the
    // environment it got.
    const QString program = folder.path() + QStringLiteral("/dirlako");
    const QString commandFolder = folder.path() + QStringLiteral("/root/WINNT/SYSTEM32");
    const QString nudged = folder.path() + QStringLiteral("/nudged");
    QVERIFY(QFile::copy(FProgramFile, program));
    QVERIFY(QDir().mkpath(commandFolder));
    QFile command(commandFolder + QStringLiteral("/NET.EXE"));
    QVERIFY(command.open(QIODevice::WriteOnly));
    command.write("#!/bin/sh\ncat /proc/$$/environ > '" + QFile::encodeName(nudged) + ".part' && exec mv '" +
                  QFile::encodeName(nudged) + ".part' '" + QFile::encodeName(nudged) + "'\n");
    command.close();
    QVERIFY(command.setPermissions(command.permissions() | QFileDevice::ExeOwner));

    // The session as the user has it, marked so that whatever the program starts can be told.
    const QString markName = QStringLiteral("DIRLAKO_TEST_SESSION");
    const QByteArray mark = markName.toLatin1() + '=' + QFile::encodeName(folder.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (addressSet)
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString());
    environment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(server.Display()));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // Where dbus-launch would note the bus it made.
    environment.insert(QStringLiteral("HOME"), folder.path());
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("dirlako.transcript.debug=true\ndirlako.notification.debug=true"));
    environment.insert(markName, folder.path());
    std::unique_ptr<SessionBus> bus;
    const QByteArray runtimeBusPath = QFile::encodeName(runtime.path()) + "/bus";
    if (runtimeBus == QLatin1String("file")) {
        QFile file(QString::fromLocal8Bit(runtimeBusPath));
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (!runtimeBus.isEmpty()) {
        // The user's bus where libdbus looks when no address is set, with dunst on it, showing
        // on the row's display; or a link there to a bus elsewhere.
        const bool link = runtimeBus == QLatin1String("link");
        const QByteArray path = link ? QFile::encodeName(folder.path()) + "/elsewhere" : runtimeBusPath;
        QProcessEnvironment busEnvironment = QProcessEnvironment::systemEnvironment();
        busEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(server.Display()));
        bus = std::make_unique<SessionBus>(folder.path(), QStringList{gSession->Services()},
                                           busEnvironment, "unix:path=" + path);
        QVERIFY2(bus->Started(), "dbus-daemon did not start");
        if (link)
            QVERIFY(QFile::link(QString::fromLocal8Bit(path), QString::fromLocal8Bit(runtimeBusPath)));
    }
    // Nothing of the program's making stays behind, whatever the outcome.
    const auto endLeftovers = qScopeGuard([&] {
        for (const QString& left : MarkedProcesses(mark))
            ::kill(pid_t(left.section(QLatin1Char(' '), 0, 0).toLongLong()), SIGKILL);
    });

    QByteArray said;
    connect(&FProgram, &QProcess::readyReadStandardError, this, [&] { said += FProgram.readAllStandardError(); });
    const auto stopReading = qScopeGuard([this] { disconnect(&FProgram, &QProcess::readyReadStandardError, this, nullptr); });
    FProgram.setProcessEnvironment(environment);
    FProgram.start(program, {});
    QVERIFY(FProgram.waitForStarted(Bound));
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackClient(ProgramPort).Connected(), Bound);
    // A line while the window is not active (nothing activates it on a display without a
    // window manager): a notification is asked for.
    const PostOutcome posted = PostOnce("127.0.0.1", "otra", "hola");
    QVERIFY2(posted.Delivered, posted.Error.constData());
    QTRY_VERIFY_WITH_TIMEOUT(said.contains("dirlako.transcript: otra > hola\n"), Bound);
    // What became of it comes when it comes.
    QTRY_VERIFY_WITH_TIMEOUT(said.contains("dirlako.notification: "), Bound);
    // The nudge: "Ep" clicked.
    QProcessEnvironment toolEnvironment = QProcessEnvironment::systemEnvironment();
    toolEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(server.Display()));
    const ToolOptions onDisplay{.bound = Bound, .environment = toolEnvironment};
    const ToolRun found = RunTool(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                   QStringLiteral("--pid"), QString::number(FProgram.processId())},
                                  onDisplay);
    QVERIFY2(found.Succeeded(), found.Err.constData());
    const QString window = QString::fromLatin1(found.Out.split('\n').value(0).trimmed());
    const ToolRun clicked = RunTool(QStringLiteral("xdotool"),
                                    {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("--window"), window,
                                     QStringLiteral("246"), QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("1")},
                                    onDisplay);
    QVERIFY2(clicked.Succeeded(), clicked.Err.constData());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(nudged), Bound);
    STEP(EndProgram());
    // Nothing that the program started outlives it: no bus, no notification server. The
    // messenger command may still be on its way out.
    QTRY_VERIFY2_WITH_TIMEOUT(MarkedProcesses(mark).isEmpty(), qPrintable(MarkedProcesses(mark).join(QLatin1String("; "))),
                              Bound);
    said += FProgram.readAllStandardError();
    const QByteArray outcome = notified ? "dirlako.notification: notification "
                                        : "dirlako.notification: no session bus: none is set";
    QVERIFY2(said.contains(outcome), said.constData());

    // The messenger command got the user's environment, as it was.
    QFile written(nudged);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QByteArrayList got = written.readAll().split('\0');
    got.removeAll(QByteArray());
    QStringList given = environment.toStringList();
    QStringList gotText;
    for (const QByteArray& entry : std::as_const(got))
        gotText.append(QString::fromLocal8Bit(entry));
    given.sort();
    gotText.sort();
    QCOMPARE(gotText, given);
}

int main(int argc, char* argv[])
{
    // First: the built program's port 6711 in a network of the test's own.
    TestInOwnNetwork();
    // dunst, started by the bus on demand, with the test's configuration.
    TestSession session([](const TestSession& own) {
        if (QStandardPaths::findExecutable(QStringLiteral("dunst")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("dunstctl")).isEmpty())
            return QStringLiteral("dunst is not installed (Debian package dunst)");
        const QString configuration = own.Folder() + QStringLiteral("/dunstrc");
        QFile dunstrc(configuration);
        const QString icons = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/data/icons/48x48");
        if (!dunstrc.open(QIODevice::WriteOnly) || dunstrc.write(DunstConfiguration(icons)) < 0 ||
            !SessionBus::WriteService(own.Services(), QStringLiteral("org.freedesktop.Notifications"),
                                      QStringLiteral("/usr/bin/dunst -config ") + configuration))
            return QStringLiteral("the test's folder cannot be written");
        return QString();
    });
    gSession = &session;
    session.UseForTheToolkit();
    QApplication app(argc, argv);
    tst_notification test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_notification.moc"
