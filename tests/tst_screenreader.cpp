// What a screen reader finds in the built program, through the real accessibility bus: the
// bus of at-spi2-core (at-spi-bus-launcher, on a session bus of the test's own) and a real
// client of it (pyatspi, run by the system's Python: atspiclient.py), with the program on an X
// server of the test's own and the toolkit's accessibility switched on. The client reads the
// tree as a screen reader does and reports the events it speaks from: text inserted into the
// transcript, and the keyboard focus moving, here with Tab keys typed by xdotool.
//
// The program listens on port 6711. Without the parts above the test skips.

#include "app/uDirlako.h"
#include "tests/support/loopbackclient.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/postonce.h"
#include "tests/support/programport.h"
#include "tests/support/runtool.h"
#include "tests/support/sessionbus.h"
#include "tests/support/testsession.h"
#include "tests/support/xvfb.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

namespace {

constexpr int Bound = 20000;
const QString Python = QStringLiteral("/usr/bin/python3");

// The test's session, made before the application.
const TestSession* gSession = nullptr;

// The tree as lines of role, "name" and [description], indented by depth. What the toolkit
// puts inside a text control (its viewport and scroll bars) is left out.
void TreeLines(const QJsonObject& node, int depth, QStringList& lines)
{
    QString line = QString(depth * 2, QLatin1Char(' ')) + node.value(QLatin1String("role")).toString();
    const QString name = node.value(QLatin1String("name")).toString();
    const QString description = node.value(QLatin1String("description")).toString();
    if (!name.isEmpty())
        line += QStringLiteral(" \"") + name + QLatin1Char('"');
    if (!description.isEmpty())
        line += QStringLiteral(" [") + description + QLatin1Char(']');
    lines.append(line);
    if (node.value(QLatin1String("role")).toString() == QLatin1String("text"))
        return;
    for (const QJsonValue child : node.value(QLatin1String("children")).toArray())
        TreeLines(child.toObject(), depth + 1, lines);
}

} // namespace

class tst_screenreader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void treeAsAScreenReaderReadsIt();
    void receivedLineIsReadOut();
    void focusFollowsTheTabOrder();
    void undeliveredLineIsTold();

private:
    // What the client has said so far, one object per line.
    QList<QJsonObject> Said();
    QStringList Focused();
    QList<QJsonObject> Inserted();
    bool Key(const QString& key);

    std::unique_ptr<Daemon> FLauncher;
    QProcessEnvironment FEnvironment;
    QProcess FProgram;
    QProcess FClient;
    QByteArray FOut;
    QList<QJsonObject> FSaid;
};

void tst_screenreader::initTestCase()
{
    if (!gSession->Problem().isEmpty())
        QSKIP(qPrintable(gSession->Problem()));
    const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
    if (!QFileInfo(launcher).isExecutable())
        QSKIP("at-spi-bus-launcher is not installed (Debian package at-spi2-core)");
    if (!RunTool(Python, {QStringLiteral("-c"), QStringLiteral("import pyatspi")}).Succeeded())
        QSKIP("pyatspi is not installed for /usr/bin/python3 (Debian package python3-pyatspi)");
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        QSKIP("xdotool is not installed (Debian package xdotool)");
    const QString program = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (!QFileInfo(program).isExecutable())
        QSKIP("the program is not built");
    if (LoopbackClient(ProgramPort).Connected())
        QSKIP("something listens on port 6711 already (a running copy?)");

    FEnvironment = QProcessEnvironment::systemEnvironment();
    FEnvironment.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(gSession->Server().Display()));
    FEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(gSession->Bus()->Address()));
    FEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), gSession->Folder());
    // Settings from memory: the session has no settings service to start.
    FEnvironment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
    FEnvironment.remove(QStringLiteral("QT_QPA_PLATFORM"));

    // The accessibility bus, announced on the session bus as org.a11y.Bus.
    FLauncher = std::make_unique<Daemon>(launcher, QStringList{QStringLiteral("--launch-immediately")}, FEnvironment,
                                         gSession->Folder() + QStringLiteral("/launcher.log"));
    QVERIFY(FLauncher->Started());
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(gSession->Bus()->Address()), QStringLiteral("test"));
    QVERIFY(bus.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(QStringLiteral("org.a11y.Bus")), Bound);

    QProcessEnvironment environment = FEnvironment;
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    FProgram.setProcessEnvironment(environment);
    // What the program says on standard error (nothing, unless something went wrong) shows in
    // the test's output.
    FProgram.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    FProgram.start(program, {});
    QVERIFY(FProgram.waitForStarted(Bound));
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackClient(ProgramPort).Connected(), Bound);

    FClient.setProcessEnvironment(FEnvironment);
    connect(&FClient, &QProcess::readyReadStandardOutput, this, [this] {
        FOut += FClient.readAllStandardOutput();
        for (qsizetype end; (end = FOut.indexOf('\n')) >= 0; FOut.remove(0, end + 1))
            FSaid.append(QJsonDocument::fromJson(FOut.left(end)).object());
    });
    FClient.start(Python, {QStringLiteral(ATSPI_CLIENT), QStringLiteral("dirlako"), QString::number(Bound)});
    QVERIFY(FClient.waitForStarted(Bound));
    QTRY_VERIFY_WITH_TIMEOUT(!Said().isEmpty() || FClient.state() == QProcess::NotRunning, Bound);
    QVERIFY2(!Said().isEmpty() && Said().first().contains(QLatin1String("tree")),
             FClient.readAllStandardError().constData());
}

void tst_screenreader::cleanupTestCase()
{
    if (FClient.state() != QProcess::NotRunning) {
        FClient.closeWriteChannel();
        if (!FClient.waitForFinished(Bound))
            FClient.kill();
        QCOMPARE(FClient.exitCode(), 0);
    }
    if (FProgram.state() != QProcess::NotRunning) {
        QCOMPARE(::kill(pid_t(FProgram.processId()), SIGTERM), 0);
        QVERIFY(FProgram.waitForFinished(Bound));
        QCOMPARE(FProgram.exitStatus(), QProcess::NormalExit);
        QCOMPARE(FProgram.exitCode(), 0);
    }
    FLauncher.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("test"));
}

QList<QJsonObject> tst_screenreader::Said()
{
    return FSaid;
}

QStringList tst_screenreader::Focused()
{
    QStringList names;
    for (const QJsonObject& said : std::as_const(FSaid))
        if (said.value(QLatin1String("event")).toString() == QLatin1String("focus"))
            names.append(said.value(QLatin1String("role")).toString() + QStringLiteral(" \"") +
                         said.value(QLatin1String("name")).toString() + QLatin1Char('"'));
    return names;
}

QList<QJsonObject> tst_screenreader::Inserted()
{
    QList<QJsonObject> inserted;
    for (const QJsonObject& said : std::as_const(FSaid))
        if (said.value(QLatin1String("event")).toString() == QLatin1String("text-inserted"))
            inserted.append(said);
    return inserted;
}

bool tst_screenreader::Key(const QString& key)
{
    return RunTool(QStringLiteral("xdotool"), {QStringLiteral("key"), key}, {.environment = FEnvironment}).Succeeded();
}

void tst_screenreader::treeAsAScreenReaderReadsIt()
{
    // The application holds one window, which reads as a window with the title; the strips and
    // their parts read as panels, and the controls as what they are, with their names and the
    // descriptions of those whose name says little.
    const QString title = QStringLiteral("Dirlako!  <<") + QString::fromUtf8(TDirlako::CurrentUserName()) + QStringLiteral(">>");
    const QStringList expected{
        QStringLiteral("frame \"") + title + QLatin1Char('"'),
        QStringLiteral("  panel"),
        QStringLiteral("    label \"Hablar con\""),
        QStringLiteral("    text \"Hablar con\" [Nombre o dirección de la máquina con la que hablar]"),
        QStringLiteral("    panel"),
        QStringLiteral("      push button \"Ep\" [Avisa al usuario de esa máquina]"),
        QStringLiteral("  panel"),
        QStringLiteral("    text \"Conversación\""),
        QStringLiteral("  panel"),
        QStringLiteral("    panel"),
        QStringLiteral("      push button \"Envia\""),
        QStringLiteral("    text \"Mensaje\""),
    };
    const QJsonObject application = Said().value(0).value(QLatin1String("tree")).toObject();
    QCOMPARE(application.value(QLatin1String("role")).toString(), QStringLiteral("application"));
    QStringList lines;
    for (const QJsonValue window : application.value(QLatin1String("children")).toArray())
        TreeLines(window.toObject(), 0, lines);
    QVERIFY2(lines == expected, qPrintable(QStringLiteral("the client read:\n") + lines.join(QLatin1Char('\n'))));
}

void tst_screenreader::receivedLineIsReadOut()
{
    const PostOutcome posted = PostOnce("127.0.0.1", "alice", "hi");
    QVERIFY2(posted.Delivered, posted.Error.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!Inserted().isEmpty(), Bound);
    const QJsonObject inserted = Inserted().first();
    QCOMPARE(inserted.value(QLatin1String("role")).toString(), QStringLiteral("text"));
    QCOMPARE(inserted.value(QLatin1String("name")).toString(), QStringLiteral("Conversación"));
    // The line, with the row's end as the document marks it.
    QString text = inserted.value(QLatin1String("text")).toString();
    text.remove(QChar::ParagraphSeparator);
    QCOMPARE(text, QStringLiteral("alice > hi"));
}

void tst_screenreader::focusFollowsTheTabOrder()
{
    const ToolRun found = RunTool(QStringLiteral("xdotool"),
                                  {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                   QString::number(FProgram.processId())},
                                  {.environment = FEnvironment});
    QVERIFY2(found.Succeeded(), found.Err.constData());
    const QByteArray window = found.Out.trimmed();
    QVERIFY2(!window.isEmpty() && !window.contains('\n'), found.Out.constData());
    // The user comes to the window: the host box has the focus.
    QVERIFY(RunTool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::fromLatin1(window)},
                    {.environment = FEnvironment})
                .Succeeded());
    QStringList expected{QStringLiteral("text \"Hablar con\"")};
    QTRY_COMPARE_WITH_TIMEOUT(Focused(), expected, Bound);
    for (const QString& next : {QStringLiteral("push button \"Ep\""), QStringLiteral("text \"Conversación\""),
                                QStringLiteral("push button \"Envia\""), QStringLiteral("text \"Mensaje\""),
                                QStringLiteral("text \"Hablar con\"")}) {
        QVERIFY(Key(QStringLiteral("Tab")));
        expected.append(next);
        QTRY_COMPARE_WITH_TIMEOUT(Focused(), expected, Bound);
    }
}

void tst_screenreader::undeliveredLineIsTold()
{
    // After the tab order's round the host box has the focus. A line to a host that cannot be
    // reached: the post fails, and its error box is closed as the user does.
    QVERIFY(RunTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("0.0.0.0")}, {.environment = FEnvironment})
                .Succeeded());
    for (int i = 0; i < 4; ++i)
        QVERIFY(Key(QStringLiteral("Tab")));
    QTRY_VERIFY_WITH_TIMEOUT(Focused().endsWith(QStringLiteral("text \"Mensaje\"")), Bound);
    QVERIFY(RunTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("no llega")}, {.environment = FEnvironment})
                .Succeeded());
    const qsizetype focusedBefore = Focused().size();
    QVERIFY(Key(QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(Focused().size() > focusedBefore && Focused().last().startsWith(QStringLiteral("push button")), Bound);
    QVERIFY(Key(QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(Focused().last() == QStringLiteral("text \"Mensaje\""), Bound);
    // The screen reader reads the pane anew: its description tells of the line.
    const qsizetype saidBefore = Said().size();
    FClient.write("tree\n");
    const auto paneLine = [this, saidBefore]() -> QString {
        for (qsizetype i = saidBefore; i < Said().size(); ++i) {
            QStringList lines;
            for (const QJsonValue window : Said()[i].value(QLatin1String("tree")).toObject().value(QLatin1String("children")).toArray())
                TreeLines(window.toObject(), 0, lines);
            for (const QString& line : std::as_const(lines))
                if (line.contains(QStringLiteral("text \"Conversación\"")))
                    return line.trimmed();
        }
        return {};
    };
    QTRY_COMPARE_WITH_TIMEOUT(paneLine(),
                              QStringLiteral("text \"Conversación\" [Líneas sin entregar: 1. La última: «no llega», no entregada]"),
                              Bound);
}

int main(int argc, char* argv[])
{
    // First: the built program's port 6711 in a network of the test's own.
    TestInOwnNetwork();
    // The server and the bus outlive the application.
    TestSession session;
    gSession = &session;
    QCoreApplication app(argc, argv);
    tst_screenreader test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screenreader.moc"
