// Who wrote each line, from where and when, and what became of each own line: the tool tip of
// a line in the pane, the mark of an own line that was not delivered, the records that go with
// the rows they belong to, the queue of reverse lookups, and the reply (Ctrl+R) that puts the
// sender's machine into the host box.
//
// Received lines come from peers on loopback addresses of a network of the test's own, whose
// hosts file names some of them (ownnamespaces.h); own lines go to peers on loopback.

#include "app/errordisplay.h"
#include "app/linerecord.h"
#include "app/offerslist.h"
#include "app/transcript.h"
#include "app/uDirlako.h"
#include "platform/reverselookup.h"
#include "protocol/NMMSG.h"
#include "tests/support/fakepeer.h"
#include "tests/support/frames.h"
#include "tests/support/loopbackclient.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/postonce.h"
#include "tests/support/programport.h"
#include "tests/support/step.h"
#include "tests/support/windowprobe.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QClipboard>
#include <QHelpEvent>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QAccessible>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <cstring>
#include <QTimer>
#include <QToolTip>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int Bound = 10000;

// Names for some loopback addresses: one that resolves back, one whose name leads elsewhere.
// The second gives 127.0.0.7 the "name" 127.0.0.8, which leads to another address.
constexpr char Hosts[] = "127.0.0.1 localhost\n"
                         "127.0.0.5 pcb\n"
                         "127.0.0.7 127.0.0.8\n"
                         "::1 pc6\n";

in_addr_t Address(const char* dotted)
{
    return ::inet_addr(dotted);
}

// The i-th address of 10.0.0.0/16, as people write it.
QByteArray TenNet(int i)
{
    return "10.0." + QByteArray::number(i / 256) + "." + QByteArray::number(i % 256);
}

// A peer that connects from a loopback address of its own choosing and sends one frame.
class PeerFrom {
public:
    PeerFrom(const char* source, const QByteArray& frame)
    {
        // An IPv4 source goes to 127.0.0.1, an IPv6 one to ::1.
        const bool six = std::strchr(source, ':') != nullptr;
        sockaddr_storage from{}, to{};
        if (six) {
            auto& f = reinterpret_cast<sockaddr_in6&>(from);
            auto& t = reinterpret_cast<sockaddr_in6&>(to);
            f.sin6_family = t.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, source, &f.sin6_addr);
            t.sin6_addr = in6addr_loopback;
            t.sin6_port = htons(ProgramPort);
        } else {
            auto& f = reinterpret_cast<sockaddr_in&>(from);
            auto& t = reinterpret_cast<sockaddr_in&>(to);
            f.sin_family = t.sin_family = AF_INET;
            f.sin_addr.s_addr = Address(source);
            t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            t.sin_port = htons(ProgramPort);
        }
        const socklen_t length = six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        FSocket = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        FSent = FSocket >= 0 && ::bind(FSocket, reinterpret_cast<sockaddr*>(&from), length) == 0 &&
                ::connect(FSocket, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
                ::send(FSocket, frame.constData(), frame.size(), MSG_NOSIGNAL) == frame.size();
    }
    ~PeerFrom()
    {
        if (FSocket >= 0)
            ::close(FSocket);
    }
    bool Sent() const { return FSent; }

private:
    int FSocket = -1;
    bool FSent = false;
};

// Records every error box and closes it as soon as it is shown.
struct BoxRecorder {
    QStringList texts;
    BoxRecorder()
    {
        errordisplay::SetBoxHook([this](QMessageBox& b) {
            texts << b.text();
            QTimer::singleShot(0, &b, &QMessageBox::accept);
        });
    }
    ~BoxRecorder() { errordisplay::SetBoxHook(nullptr); }
};

// The tool tip that hovering the pane's row shows, or the empty text.
QString ToolTipOfRow(TRichEdit* pane, int row)
{
    QToolTip::hideText();
    if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, Bound))
        return QStringLiteral("(the last tool tip stays)");
    pane->Flush();
    const QTextBlock block = pane->document()->findBlockByNumber(pane->Model().WaitingRows() + row);
    const QPoint at(8, pane->cursorRect(QTextCursor(block)).center().y());
    QHelpEvent help(QEvent::ToolTip, at, pane->viewport()->mapToGlobal(at));
    QApplication::sendEvent(pane->viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

std::shared_ptr<LineRecord> Own(const QString& host, LineRecord::Outcome outcome)
{
    auto r = std::make_shared<LineRecord>();
    r->kind = LineRecord::Kind::Own;
    r->time = QDateTime::currentDateTime();
    r->host = host;
    r->outcome = outcome;
    return r;
}

} // namespace

class tst_lineorigin : public QObject {
    Q_OBJECT
public:
    // Before the application: the window's port 6711 in a network of the test's own.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void receivedLineToolTip_data();
    void receivedLineToolTip();
    void ownLineToolTip_data();
    void ownLineToolTip();
    void dateWhenNotToday_data();
    void dateWhenNotToday();
    void markOnExactlyTheUndelivered();
    void hoverClosesTheBatchFirst();
    void recordsGoWithTheirRows();
    void namesGoWithTheirLines();
    void lookupQueueIsBounded();
    void beyondTheQueueShownAsAddresses();
    void ctrlRRepliesToTheNewestLine();
    void nothingWritten();
};

void tst_lineorigin::receivedLineToolTip_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("machine");
    QTest::newRow("name found") << QByteArray("127.0.0.5") << "pcb";
    QTest::newRow("name that leads elsewhere") << QByteArray("127.0.0.7") << "127.0.0.7";
    QTest::newRow("no name") << QByteArray("127.0.0.9") << "127.0.0.9";
    QTest::newRow("IPv6, name found") << QByteArray("::1") << "pc6";
}

void tst_lineorigin::receivedLineToolTip()
{
    if (!InOwnNamespaces())
        return RunInOwnNamespaces(Hosts);
    QFETCH(QByteArray, source);
    QFETCH(QString, machine);
    TDirlako w;
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    PeerFrom peer(source.constData(), Frame("bob", "hola\nque tal"));
    QVERIFY(peer.Sent());
    QTRY_COMPARE_WITH_TIMEOUT(p.Memo()->Model().Text(), QStringLiteral("bob > hola\r\nque tal\r\n"), Bound);
    // The lookup has ended (nothing answers on the test's name server: no name from it).
    QTRY_COMPARE_WITH_TIMEOUT(p.Names().Lookups().Answered(), 1, Bound);
    const QRegularExpression expected(QStringLiteral("^Recibida: \\d\\d:\\d\\d:\\d\\d\\nDesde: ") +
                                      QRegularExpression::escape(machine) + QLatin1Char('$'));
    // Every row of the line shows it.
    for (int row = 0; row < 2; ++row) {
        const QString tip = ToolTipOfRow(p.Memo(), row);
        QVERIFY2(expected.match(tip).hasMatch(), qPrintable(tip));
    }
    // The machine is offered in the host box as it is shown.
    QCOMPARE(p.Offers()->index(0).data().toString(), machine);
}

void tst_lineorigin::ownLineToolTip_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("outcome"); // empty: the error box's text follows "No entregada: "
    QTest::newRow("delivered") << "reply" << "Entregada";
    QTest::newRow("failed, closed port") << "closed port" << QString();
    QTest::newRow("failed, time-out") << "silent" << QString();
    QTest::newRow("no reply") << "close" << "Sin respuesta: la otra máquina cerró sin contestar";
    QTest::newRow("under way") << "on release" << "Enviándose";
}

void tst_lineorigin::ownLineToolTip()
{
    QFETCH(QString, how);
    QFETCH(QString, outcome);
    BoxRecorder boxes;
    std::optional<FakePeer> peer;
    if (how == QLatin1String("reply"))
        peer.emplace(FakePeer::Mode::Reply);
    else if (how == QLatin1String("silent"))
        peer.emplace(FakePeer::Mode::Silent);
    else if (how == QLatin1String("close"))
        peer.emplace(FakePeer::Mode::Close);
    else if (how == QLatin1String("on release"))
        peer.emplace(FakePeer::Mode::OnRelease);
    TDirlako w;
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    p.NMMsg().Port = peer ? peer->Port() : 1; // nothing listens on loopback port 1
    p.NMMsg().ReplyTimeOut = 300;
    p.eHablar()->setText(QStringLiteral("127.0.0.1"));
    p.eMsg()->setText(QStringLiteral("hola"));
    QString whileUnderWay;
    if (how == QLatin1String("on release")) {
        // Read while the post waits for the reply, then let the peer answer.
        p.NMMsg().ReplyTimeOut = 0;
        p.NMMsg().OnMessageSent = [&](TComponent*) {
            QTimer::singleShot(0, &w, [&] {
                whileUnderWay = ToolTipOfRow(p.Memo(), 0);
                peer->Release();
            });
        };
    }
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QCOMPARE(p.Memo()->Model().Text(), QStringLiteral("hola\r\n"));
    if (outcome.isEmpty()) {
        QCOMPARE(boxes.texts.size(), 1);
        outcome = QStringLiteral("No entregada: ") + boxes.texts.front();
    } else {
        QCOMPARE(boxes.texts, QStringList());
    }
    const QString tip = how == QLatin1String("on release") ? whileUnderWay : ToolTipOfRow(p.Memo(), 0);
    const QRegularExpression expected(QStringLiteral("^Enviada: \\d\\d:\\d\\d:\\d\\d\\nA: 127\\.0\\.0\\.1\\n") +
                                      QRegularExpression::escape(outcome) + QLatin1Char('$'));
    QVERIFY2(expected.match(tip).hasMatch(), qPrintable(tip));
    if (how == QLatin1String("on release"))
        QVERIFY(ToolTipOfRow(p.Memo(), 0).endsWith(QStringLiteral("\nEntregada")));
    // A status line has none.
    p.Memo()->Append("Status line");
    QCOMPARE(ToolTipOfRow(p.Memo(), 1), QString());
}

void tst_lineorigin::dateWhenNotToday_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("shown");
    const QDateTime now(QDate(2026, 12, 19), QTime(0, 0, 5));
    QTest::newRow("today") << QDateTime(QDate(2026, 12, 19), QTime(0, 0, 1)) << "00:00:01";
    QTest::newRow("just before midnight") << QDateTime(QDate(2026, 12, 18), QTime(23, 59, 59))
                                          << "18/12/2026 23:59:59";
    QTest::newRow("a year ago") << QDateTime(QDate(2025, 12, 19), QTime(0, 0, 1)) << "19/12/2025 00:00:01";
}

void tst_lineorigin::dateWhenNotToday()
{
    QFETCH(QDateTime, time);
    QFETCH(QString, shown);
    const QDateTime now(QDate(2026, 12, 19), QTime(0, 0, 5));
    auto own = Own(QStringLiteral("pcb"), LineRecord::Outcome::Delivered);
    own->time = time;
    QCOMPARE(LineToolTip(*own, now), QStringLiteral("Enviada: ") + shown + QStringLiteral("\nA: pcb\nEntregada"));
    LineRecord received;
    received.kind = LineRecord::Kind::Received;
    received.time = time;
    auto machine = std::make_shared<MachineName>();
    machine->address = QStringLiteral("10.0.0.7");
    received.machine = machine;
    QCOMPARE(LineToolTip(received, now), QStringLiteral("Recibida: ") + shown + QStringLiteral("\nDesde: 10.0.0.7"));
}

void tst_lineorigin::markOnExactlyTheUndelivered()
{
    BoxRecorder boxes;
    FakePeer replying(FakePeer::Mode::Reply);
    FakePeer closing(FakePeer::Mode::Close);
    TDirlako w;
    WindowProbe p(w);
    w.resize(400, 300);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    p.eHablar()->setText(QStringLiteral("127.0.0.1"));
    const std::pair<const char*, int> lines[] = {
        {"entregada", replying.Port()}, {"sin respuesta", closing.Port()}, {"fallida", 1}, {"otra entregada", replying.Port()}};
    for (const auto& [text, port] : lines) {
        p.NMMsg().Port = port;
        p.eMsg()->setText(QString::fromUtf8(text));
        QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    }
    p.Memo()->Append("Status line");
    p.Memo()->Flush();
    const QString text = QStringLiteral("entregada\r\nsin respuesta\r\nfallida\r\notra entregada\r\nStatus line\r\n");
    QCOMPARE(p.Memo()->Model().Text(), text);
    QCOMPARE(boxes.texts.size(), 1);
    // The mark stands left of the text, on the rows of the lines not delivered only.
    const QImage shown = p.Memo()->viewport()->grab().toImage();
    const QList<bool> marked{false, true, true, false, false};
    for (int row = 0; row < marked.size(); ++row) {
        const QTextBlock block = p.Memo()->document()->findBlockByNumber(row);
        const int y = p.Memo()->cursorRect(QTextCursor(block)).center().y();
        QCOMPARE(shown.pixelColor(1, y) == TRichEdit::MarkColour, marked[row]);
        QCOMPARE(shown.pixelColor(1 + TRichEdit::MarkWidth, y) == TRichEdit::MarkColour, false);
    }
    // Not in the copy.
    p.Memo()->selectAll();
    p.Memo()->copy();
    QCOMPARE(QApplication::clipboard()->text(), QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")));
    // Assistive technology hears of them.
    QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(p.Memo());
    QVERIFY(pane);
    QCOMPARE(pane->text(QAccessible::Description), QStringLiteral("Líneas sin entregar: 2. La última: «fallida», no entregada"));
    QCOMPARE(pane->text(QAccessible::Name), QStringLiteral("Conversación"));
    // With the lines gone, nothing is said.
    p.Limpiar1()->trigger();
    QCOMPARE(pane->text(QAccessible::Description), QString());
}

void tst_lineorigin::hoverClosesTheBatchFirst()
{
    TDirlako w;
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TRichEdit* pane = p.Memo();
    // A full pane of own lines, each to a host of its own, read from the top.
    const QByteArray line(98, 'x'); // 100 units with its line break
    int lines = 0;
    for (; pane->Model().Length() + 100 <= TranscriptModel::Limit; ++lines)
        pane->Append(line, Own(QString::number(lines), LineRecord::Outcome::Delivered));
    pane->Flush();
    pane->verticalScrollBar()->setValue(0);
    // The next line drops the oldest row, which the view still shows until its batch closes.
    pane->Append(line, Own(QString::number(lines), LineRecord::Outcome::Delivered));
    QVERIFY(!pane->Settled());
    QToolTip::hideText();
    const QPoint at(8, pane->fontMetrics().height() / 2 + 1);
    QHelpEvent help(QEvent::ToolTip, at, pane->viewport()->mapToGlobal(at));
    QApplication::sendEvent(pane->viewport(), &help);
    QVERIFY(pane->Settled());
    QVERIFY(QToolTip::isVisible());
    QVERIFY2(QToolTip::text().contains(QStringLiteral("\nA: 1\n")), qPrintable(QToolTip::text()));
}

void tst_lineorigin::recordsGoWithTheirRows()
{
    QTextDocument document;
    TranscriptModel model(&document);
    std::vector<std::weak_ptr<LineRecord>> kept;
    // Far more lines than the pane holds, of two rows each, a status line between.
    const int count = 3 * TranscriptModel::Limit / 20;
    for (int i = 0; i < count; ++i) {
        auto record = Own(QString::number(i), LineRecord::Outcome::Delivered);
        kept.push_back(record);
        model.Append(QByteArray("linea\n") + QByteArray::number(i), std::move(record));
        model.Append("estado");
    }
    model.DropWaitingRows();
    const int live = int(std::count_if(kept.begin(), kept.end(), [](const auto& k) { return !k.expired(); }));
    // Each line in the pane holds its record; each line gone took it along.
    QCOMPARE(model.Records(), live);
    QVERIFY(live < count / 2);
    // The oldest line may have lost its first row only.
    QVERIFY(model.RowsWithRecords() == 2 * live || model.RowsWithRecords() == 2 * live - 1);
    for (int i = 0; i < count - live; ++i)
        QVERIFY(kept[i].expired());
    // Both rows of a line show the same record; status rows show none.
    const int rows = document.blockCount() - 1;
    QCOMPARE(model.RecordOfBlock(rows - 1), nullptr);
    QVERIFY(model.RecordOfBlock(rows - 2) != nullptr);
    QCOMPARE(model.RecordOfBlock(rows - 2), model.RecordOfBlock(rows - 3));
    QCOMPARE(model.RecordOfBlock(rows - 2)->host, QString::number(count - 1));
    QCOMPARE(model.RecordOfBlock(rows), nullptr); // the empty block after the last line break
    // A line taken only in part keeps its record.
    auto partial = Own(QStringLiteral("partial"), LineRecord::Outcome::Failed);
    std::weak_ptr<LineRecord> partialKept = partial;
    QVERIFY_THROWS_EXCEPTION(std::exception, model.Append(QByteArray("antes\0despues", 13), std::move(partial)));
    QVERIFY(!partialKept.expired());
    QCOMPARE(model.RecordOfBlock(document.blockCount() - 1), partialKept.lock().get());
    model.Clear();
    QCOMPARE(model.Records(), 0);
    for (const auto& k : kept)
        QVERIFY(k.expired());
    QVERIFY(partialKept.expired());
}

void tst_lineorigin::namesGoWithTheirLines()
{
    if (!InOwnNamespaces())
        return RunInOwnNamespaces(Hosts);
    TDirlako w;
    WindowProbe p(w);
    for (const char* source : {"127.0.0.5", "127.0.0.9", "127.0.0.5"}) {
        PeerFrom peer(source, Frame("bob", source));
        QVERIFY(peer.Sent());
        QTRY_VERIFY_WITH_TIMEOUT(p.Memo()->Model().Text().endsWith(QStringLiteral("bob > ") + QLatin1String(source) + QStringLiteral("\r\n")), Bound);
    }
    // One lookup for each address, whose lines share it.
    QTRY_COMPARE_WITH_TIMEOUT(p.Names().Lookups().Answered(), 2, Bound);
    QCOMPARE(p.Names().Named(), 2);
    QCOMPARE(p.Memo()->Model().Records(), 3);
    p.Limpiar1()->trigger();
    QCOMPARE(p.Memo()->Model().Records(), 0);
    QCOMPARE(p.Names().Named(), 0);
    // A line from the address again looks it up again.
    PeerFrom again("127.0.0.5", Frame("bob", "otra vez"));
    QVERIFY(again.Sent());
    QTRY_COMPARE_WITH_TIMEOUT(p.Names().Lookups().Answered(), 3, Bound);
    QCOMPARE(p.Names().Named(), 1);
}

void tst_lineorigin::lookupQueueIsBounded()
{
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> started{0};
    QList<QByteArray> answered;
    ReverseLookups lookups([&](const QByteArray& address, const QByteArray&) { answered << address; },
                           [&](const QByteArray&) {
                               ++started;
                               std::unique_lock guard(lock);
                               opened.wait(guard, [&] { return open; });
                               return QByteArray("nombre");
                           });
    QVERIFY(!lookups.Running());
    // One being looked up, the queue full behind it, and one more refused.
    QVERIFY(lookups.Queue(TenNet(0)));
    QTRY_COMPARE_WITH_TIMEOUT(started.load(), 1, Bound);
    for (int i = 1; i <= ReverseLookups::QueueLimit; ++i)
        QVERIFY(lookups.Queue(TenNet(i)));
    QCOMPARE(lookups.Waiting(), ReverseLookups::QueueLimit);
    QVERIFY(!lookups.Queue("11.0.0.0"));
    QVERIFY(lookups.Running());
    {
        std::lock_guard guard(lock);
        open = true;
    }
    opened.notify_all();
    // All of them, in turn, on the one thread, which then ends.
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), ReverseLookups::QueueLimit + 1, Bound);
    QCOMPARE(started.load(), ReverseLookups::QueueLimit + 1);
    for (int i = 0; i <= ReverseLookups::QueueLimit; ++i)
        QCOMPARE(answered[i], TenNet(i));
    QTRY_VERIFY_WITH_TIMEOUT(!lookups.Running(), Bound);
    // Room again, and a thread again.
    QVERIFY(lookups.Queue("11.0.0.0"));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), ReverseLookups::QueueLimit + 2, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(!lookups.Running(), Bound);
}

void tst_lineorigin::beyondTheQueueShownAsAddresses()
{
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> started{0};
    QStringList found;
    MachineNames names([&](const MachineName& named) { found << named.address; },
                       [&](const QByteArray& address) {
                           ++started;
                           std::unique_lock guard(lock);
                           opened.wait(guard, [&] { return open; });
                           return QByteArray("pc-") + address;
                       });
    // One being looked up, a full queue behind it, and two more addresses.
    std::vector<std::shared_ptr<MachineName>> held;
    held.push_back(names.For(TenNet(0)));
    QTRY_COMPARE_WITH_TIMEOUT(started.load(), 1, Bound);
    for (int i = 1; i <= ReverseLookups::QueueLimit + 2; ++i)
        held.push_back(names.For(TenNet(i)));
    // Lines from an address share its entry, and look it up once.
    QCOMPARE(names.For(TenNet(1)).get(), held[1].get());
    {
        std::lock_guard guard(lock);
        open = true;
    }
    opened.notify_all();
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), ReverseLookups::QueueLimit + 1, Bound);
    QTRY_VERIFY_WITH_TIMEOUT(!names.Lookups().Running(), Bound);
    for (size_t i = 0; i < held.size(); ++i) {
        const QString address = QString::fromLatin1(TenNet(int(i)));
        QCOMPARE(held[i]->Shown(), i <= size_t(ReverseLookups::QueueLimit) ? QStringLiteral("pc-") + address : address);
    }
    QCOMPARE(names.Named(), ReverseLookups::QueueLimit + 3);
    held.clear();
    QCOMPARE(names.Named(), 0);
}

void tst_lineorigin::ctrlRRepliesToTheNewestLine()
{
    if (!InOwnNamespaces())
        return RunInOwnNamespaces(Hosts);
    FakePeer receiver(FakePeer::Mode::Reply);
    TDirlako w;
    WindowProbe p(w);
    p.NMMsg().Port = receiver.Port();
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // Nothing received yet: Ctrl+R does nothing.
    p.eHablar()->setFocus();
    QTest::keyClick(p.eHablar(), Qt::Key_R, Qt::ControlModifier);
    QVERIFY(p.eHablar()->text().isEmpty());
    QVERIFY(p.eHablar()->hasFocus());
    for (const char* source : {"127.0.0.9", "127.0.0.5"}) {
        PeerFrom peer(source, Frame("bob", source));
        QVERIFY(peer.Sent());
        QTRY_VERIFY_WITH_TIMEOUT(p.Memo()->Model().Text().endsWith(QLatin1String(source) + QStringLiteral("\r\n")), Bound);
    }
    QTRY_COMPARE_WITH_TIMEOUT(p.Names().Lookups().Answered(), 2, Bound);
    // An own line after them changes nothing: the newest received line is answered.
    p.eHablar()->setText(QStringLiteral("127.0.0.1"));
    p.eMsg()->setText(QStringLiteral("mio"));
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(receiver.Frames().size(), size_t(1), Bound);
    p.eHablar()->setFocus();
    QTest::keyClick(p.eHablar(), Qt::Key_R, Qt::ControlModifier);
    QCOMPARE(p.eHablar()->text(), QStringLiteral("pcb"));
    QVERIFY(p.eMsg()->hasFocus());
    QVERIFY(!p.OffersPopup()->IsOpen());
    // Nothing was sent.
    QCOMPARE(receiver.Frames().size(), size_t(1));
    QVERIFY(p.eMsg()->text().isEmpty());
}

void tst_lineorigin::nothingWritten()
{
    const QString program = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + QStringLiteral("/dirlako");
    if (!QFileInfo(program).isExecutable())
        QSKIP("the program is not built");
    // The program with every folder of the user's own empty, and its lines, lookups and offers
    // at work.
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QStringList places{"home", "config", "cache", "data", "state", "runtime"};
    for (const QString& place : places)
        QVERIFY(QDir(folder.path()).mkdir(place));
    QVERIFY(QFile::setPermissions(folder.filePath(QStringLiteral("runtime")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), folder.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), folder.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), folder.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("dirlako.transcript.debug=true"));
    QProcess dirlako;
    dirlako.setProcessEnvironment(environment);
    QByteArray said;
    connect(&dirlako, &QProcess::readyReadStandardError, this, [&] { said += dirlako.readAllStandardError(); });
    dirlako.start(program, {});
    QVERIFY(dirlako.waitForStarted(Bound));
    // Ended when the test fails on the way (kill() with pid 0 would reach the test's group).
    const auto end = qScopeGuard([&] {
        if (dirlako.state() != QProcess::NotRunning && dirlako.processId() > 0) {
            ::kill(pid_t(dirlako.processId()), SIGTERM);
            dirlako.waitForFinished(Bound);
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(LoopbackClient(ProgramPort).Connected(), Bound);
    for (const char* text : {"hola", "otra vez"}) {
        const PostOutcome posted = PostOnce("127.0.0.1", "otra", text);
        QVERIFY2(posted.Delivered, posted.Error.constData());
        QTRY_VERIFY_WITH_TIMEOUT(said.contains(QByteArray("dirlako.transcript: otra > ") + text + '\n'), Bound);
    }
    QVERIFY(dirlako.processId() > 0);
    QCOMPARE(::kill(pid_t(dirlako.processId()), SIGTERM), 0);
    QVERIFY(dirlako.waitForFinished(Bound));
    QCOMPARE(dirlako.exitCode(), 0);
    for (const QString& place : places) {
        QDirIterator found(folder.filePath(place), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                           QDirIterator::Subdirectories);
        QVERIFY2(!found.hasNext(), qPrintable(found.hasNext() ? found.next() : QString()));
    }
}

QTEST_MAIN(tst_lineorigin)

#include "tst_lineorigin.moc"
