// What a screen reader is told of the transcript pane: each received line reaches it as text
// inserted into "Conversación", with the line's text, also when the pane is full and its oldest
// rows make room. Seen in this process, at the toolkit's update handler, which gets every
// accessibility event before the platform would pass it on.
//
// The toolkit builds these events only while assistive technology is active, which it learns
// from the accessibility bus: the test runs on an X server of its own (Xvfb) and on a session
// bus of its own (it runs itself again under dbus-run-session), where at-spi2-core's bus
// launcher is started on demand; QT_LINUX_ACCESSIBILITY_ALWAYS_ON spares it a screen reader
// that would switch the bus on. Without Xvfb or the accessibility bus the test skips.

#include "app/uDirlako.h"
#include "tests/support/windowprobe.h"
#include "tests/support/xvfb.h"

#include <QAccessible>
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QTextBlock>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Bound = 10000;
// Set when the test runs itself under dbus-run-session: "running" in the run on the bus.
constexpr char OwnBus[] = "DIRLAKO_TEST_OWN_SESSION_BUS";

Xvfb* gServer = nullptr;

// What the update handler saw of text changes on the pane.
struct TextChange {
    QAccessible::Event type;
    int position;
    QString text; // inserted text; empty for the others
};
QList<TextChange> gChanges;
QObject* gPane = nullptr;

void Seen(QAccessibleEvent* event)
{
    if (!gPane || event->object() != gPane)
        return;
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
        gChanges << TextChange{event->type(), inserted->changePosition(), inserted->textInserted()};
        break;
    }
    case QAccessible::TextRemoved:
        gChanges << TextChange{event->type(), static_cast<QAccessibleTextRemoveEvent*>(event)->changePosition(), {}};
        break;
    case QAccessible::TextUpdated:
        gChanges << TextChange{event->type(), static_cast<QAccessibleTextUpdateEvent*>(event)->changePosition(), {}};
        break;
    default:
        break;
    }
}

// The texts inserted, in order.
QStringList Inserted()
{
    QStringList texts;
    for (const TextChange& change : gChanges)
        if (change.type == QAccessible::TextInserted)
            texts << change.text;
    return texts;
}

bool Updated()
{
    for (const TextChange& change : gChanges)
        if (change.type == QAccessible::TextUpdated)
            return true;
    return false;
}

// A block ends with the paragraph separator in the text the toolkit hands on.
QString AsInserted(const QString& line)
{
    return line + QChar(QChar::ParagraphSeparator);
}

} // namespace

class tst_panereader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void receivedLineIsInserted();
    void linesOfOneBatchInOrder();
    void receivedLineAtTheLimit();

private:
    std::unique_ptr<TDirlako> FWindow;
};

void tst_panereader::initTestCase()
{
    if (!gServer || gServer->Display().isEmpty())
        QSKIP("Xvfb could not be started (Debian package xvfb): no X server to test on");
    if (qgetenv(OwnBus) != "running")
        QSKIP("no session bus of the test's own (dbus-run-session, Debian package dbus)");
    // Asking the bus launcher for the accessibility bus's address starts it.
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"), {"--session", "--print-reply", "--reply-timeout=10000", "--dest=org.a11y.Bus",
                                            "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
    if (!ask.waitForFinished(Bound) || ask.exitStatus() != QProcess::NormalExit || ask.exitCode() != 0)
        QSKIP("no accessibility bus on the session bus (Debian packages at-spi2-core and dbus)");
    QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), Bound);
    QAccessible::installUpdateHandler(Seen);
}

void tst_panereader::init()
{
    FWindow = std::make_unique<TDirlako>(AnyFreePort);
    FWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
    gPane = WindowProbe(*FWindow).Memo();
    gChanges.clear();
}

void tst_panereader::cleanup()
{
    gPane = nullptr;
    FWindow.reset();
}

void tst_panereader::receivedLineIsInserted()
{
    FWindow->NMMSGServMSG(nullptr, "alice", "hi");
    QTRY_COMPARE_WITH_TIMEOUT(Inserted(), QStringList{AsInserted("alice > hi")}, Bound);
    QCOMPARE(gChanges.front().position, 0);
    FWindow->NMMSGServMSG(nullptr, "bob", QByteArray("\xc2\xbf" "qu\xc3\xa9?"));
    QTRY_COMPARE_WITH_TIMEOUT(Inserted().size(), 2, Bound);
    QCOMPARE(Inserted().back(), AsInserted(QString::fromUtf8("bob > ¿qué?")));
    QCOMPARE(gChanges.back().position, int(AsInserted("alice > hi").size()));
    QVERIFY(!Updated());
}

void tst_panereader::linesOfOneBatchInOrder()
{
    // Lines that come together reach the reader as one insertion, in their order.
    FWindow->NMMSGServMSG(nullptr, "alice", "one");
    FWindow->NMMSGServMSG(nullptr, "bob", "two");
    QTRY_COMPARE_WITH_TIMEOUT(Inserted(), QStringList{AsInserted("alice > one") + AsInserted("bob > two")}, Bound);
}

void tst_panereader::receivedLineAtTheLimit()
{
    WindowProbe probe(*FWindow);
    TRichEdit* pane = probe.Memo();
    // Full to the last unit: 655 rows of 100 units and one of 36.
    while (pane->Model().Length() + 100 <= TranscriptModel::Limit)
        pane->Append(QByteArray(98, 'o'));
    pane->Append(QByteArray(TranscriptModel::Limit - pane->Model().Length() - 2, 'p'));
    QCOMPARE(pane->Model().Length(), TranscriptModel::Limit);
    pane->Flush();
    gChanges.clear();
    // The line goes in at the end, and the oldest row leaves from the top in a change of its
    // own: the reader hears the line, not a change of the whole text.
    FWindow->NMMSGServMSG(nullptr, "alice", "at the limit");
    QTRY_COMPARE_WITH_TIMEOUT(Inserted(), QStringList{AsInserted("alice > at the limit")}, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(pane->Settled(), Bound);
    QVERIFY(!Updated());
    bool removedAtTheTop = false;
    for (const TextChange& change : gChanges)
        removedAtTheTop = removedAtTheTop || (change.type == QAccessible::TextRemoved && change.position == 0);
    QVERIFY(removedAtTheTop);
    QCOMPARE(pane->document()->firstBlock().text(), QString(98, 'o'));
    QVERIFY(pane->Model().Text().endsWith("alice > at the limit\r\n"));
}

int main(int argc, char* argv[])
{
    // A session bus of the test's own: the test runs itself again under dbus-run-session,
    // which ends the bus, and what the bus started, when the test ends.
    if (qEnvironmentVariableIsEmpty(OwnBus)) {
        qputenv(OwnBus, "running");
        std::vector<char*> run{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        run.insert(run.end(), argv, argv + argc);
        run.push_back(nullptr);
        ::execvp(run.front(), run.data());
        // Not to be had: no bus at all rather than the desktop's of whoever runs the test.
        qputenv(OwnBus, "missing");
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-bus");
    }
    // The server outlives the application, whose connection to it closes first.
    Xvfb server;
    gServer = &server;
    server.UseForTheToolkit(false);
    if (!server.Display().isEmpty())
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QApplication app(argc, argv);
    tst_panereader test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_panereader.moc"
