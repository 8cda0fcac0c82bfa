// The main window through its controls: title, layout, the send action with its echo and
// its errors, the error box, and the start-up error.

#include "app/errordisplay.h"
#include "app/uDirlako.h"
#include "protocol/NMMSG.h"
#include "system/exceptions.h"
#include "tests/support/fakepeer.h"
#include "tests/support/frames.h"
#include "tests/support/ownnamespaces.h"
#include "tests/support/programport.h"
#include "tests/support/windowprobe.h"

#include <QApplication>
#include <QFontInfo>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWindow>


namespace {

// What one error box showed, copied out by value so that a test can check it after the box has
// been closed and destroyed.
struct Box {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

// Records every error box and closes it as soon as it is shown.
struct BoxRecorder {
    // In the order shown, so a test can check both the number of boxes and their texts.
    QList<Box> boxes;
    BoxRecorder()
    {
        // The hook holds this recorder's address, so the recorder must stay where it was built for
        // as long as the hook is set.
        errordisplay::SetBoxHook([this](QMessageBox& b) {
            boxes << Box{b.windowTitle(), b.text(), b.icon(), int(b.buttons().size())};
            // The closing is queued, not done here: the zero timer fires when an event loop next
            // runs, after the hook has returned. With the box as its context, the timer is dropped
            // if the box is destroyed first.
            QTimer::singleShot(0, &b, &QMessageBox::accept);
        });
    }
    // Clears the hook, which would otherwise point at a destroyed recorder. It clears whatever
    // hook is set, so two recorders must not overlap within one test.
    ~BoxRecorder() { errordisplay::SetBoxHook(nullptr); }
};

// Types text into a box (key events carry ASCII only: other text is inserted as typed).
void Type(QLineEdit* box, const QString& text)
{
    box->setFocus();
    // One character from 0x80 up sends the whole text through insert: "hi" is typed as two key
    // clicks, while "¿qué tal?" goes in at once because of its first character.
    bool ascii = true;
    for (QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    if (ascii)
        QTest::keyClicks(box, text);
    else
        box->insert(text);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, each once for every row of the
// _data slot of the same name. Each test that needs a window builds its own, mostly with
// AnyFreePort, and reaches the controls and the sender through a WindowProbe. Tests of sending
// point the window's sender at a FakePeer's port before the send action, and a BoxRecorder keeps
// error boxes from waiting for a user. Closing is tested last because it affects the whole
// application.
class tst_window : public QObject {
    Q_OBJECT
public:
    // Before the application: a network of the test's own for the window made as the program
    // makes it, on port 6711.
    static void initMain() { TestInOwnNetwork(); }

private slots:
    void startsEmptyWithTitleAndFocus();
    void fontsAndSizesAsStored();
    void centredWhenFirstShown();
    void layoutFollowsTheWindow_data();
    void layoutFollowsTheWindow();
    void tabOrder();
    void sendsByButtonAndEnter_data();
    void sendsByButtonAndEnter();
    void emptyInputDoesNothing();
    void enterInHostBoxSendsNothing();
    void echoComesBeforeThePost();
    void failuresShowTheErrorBox_data();
    void failuresShowTheErrorBox();
    void secondSendWhilePostWaits();
    void fullPaneStillSends();
    void boxTextRule_data();
    void boxTextRule();
    void whateverAHandlerThrows_data();
    void whateverAHandlerThrows();
    void applicationTitle_data();
    void applicationTitle();
    void userNameCut_data();
    void userNameCut();
    void startupErrorWithoutDisplay();
    // Last: closing the window tells the application to quit.
    void closingDuringPostEndsIt();
};

void tst_window::startsEmptyWithTitleAndFocus()
{
    // As the program makes it.
    TDirlako w;
    WindowProbe p(w);
    // For a user named ana the title is "Dirlako!  <<ana>>", with two spaces before the brackets.
    QCOMPARE(w.windowTitle(), "Dirlako!  <<" + QString::fromUtf8(TDirlako::CurrentUserName()) + ">>");
    QVERIFY(!TDirlako::CurrentUserName().isEmpty());
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QCOMPARE(QApplication::focusWidget(), p.eHablar());
    QVERIFY(p.eHablar()->text().isEmpty());
    QVERIFY(p.eMsg()->text().isEmpty());
    QVERIFY(p.Memo()->document()->isEmpty());
    QVERIFY(p.Memo()->isReadOnly());
    // In a dialog, Enter presses a default or auto-default button. Here Enter must send from the
    // message box only, as enterInHostBoxSendsNothing checks.
    QVERIFY(!p.bEnvia()->isDefault() && !p.bEnvia()->autoDefault());
    // A QLineEdit takes 32767 characters unless told otherwise. fullPaneStillSends puts 70000 into
    // this box and needs them all to arrive.
    QCOMPARE(p.eMsg()->maxLength(), std::numeric_limits<int>::max());
    QCOMPARE(p.NMMsg().Port, ProgramPort);
    QCOMPARE(p.NMMSGServ().Port, ProgramPort);
    QCOMPARE(p.NMMsg().ReportLevel, 0);
    QCOMPARE(p.NMMsg().TimeOut, 0);
    QVERIFY(w.windowIcon().availableSizes().contains(QSize(32, 32)));
}

void tst_window::fontsAndSizesAsStored()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(259, 159));
    // The window's font, which every control but the label takes.
    QCOMPARE(w.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(w.font().pointSize(), 8);
    const QList<QWidget*> controls{p.eHablar(), p.bEp(), p.Memo(), p.eMsg(), p.bEnvia()};
    for (QWidget* control : controls) {
        QCOMPARE(control->font().family(), w.font().family());
        QCOMPARE(control->font().pointSize(), 8);
    }
    QCOMPARE(p.Label1()->font().family(), QStringLiteral("Arial Unicode MS"));
    QCOMPARE(p.Label1()->font().pointSize(), 9);
    // 11 and 12 pixels high on a screen of 96 pixels per inch.
    if (w.logicalDpiY() == 96) {
        // A point is 1/72 inch: 8 points at 96 pixels per inch are 10.67 pixels, rounded to 11,
        // and 9 points are exactly 12. QFontInfo tells the size really used, where QFont tells the
        // one asked for.
        QCOMPARE(QFontInfo(w.font()).pixelSize(), 11);
        QCOMPARE(QFontInfo(p.Label1()->font()).pixelSize(), 12);
    }
    // The heights of the strips, the boxes and the buttons, which no font changes: the
    // pane's larger text leaves them, and so does a taller window.
    auto heights = [&] {
        // Measures afresh at each call, in the same order as the stored list below, so the same
        // comparison serves before and after the changes.
        return QList<int>{p.Panel1()->height(), p.Panel3()->height(), p.Label1()->height(), p.eHablar()->height(),
                          p.eMsg()->height(), p.bEp()->height(), p.bEnvia()->height()};
    };
    const QList<int> stored{25, 22, 18, 21, 21, 18, 19};
    QCOMPARE(heights(), stored);
    // What the two strips leave of the window's height: 159 - 25 - 22 = 112.
    QCOMPARE(w.findChild<QWidget*>(QStringLiteral("Panel2"))->height(), 112);
    p.N12()->trigger();
    QCOMPARE(p.Memo()->font().pointSize(), 12);
    w.resize(400, 500);
    // The window system may apply a resize later, so the size is waited for before anything that
    // depends on it is measured.
    QTRY_COMPARE(w.size(), QSize(400, 500));
    QCOMPARE(heights(), stored);
    QCOMPARE(w.findChild<QWidget*>(QStringLiteral("Panel2"))->height(), 500 - 25 - 22);
}

void tst_window::centredWhenFirstShown()
{
    TDirlako w(AnyFreePort);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect screen = w.screen()->availableGeometry();
    // One pixel of slack for rounding. On a screen 1920 wide, a window of 259 would start at
    // 830.5: starting at 830 its centre is 959, the same as the screen's, and starting at 831 it
    // is 960.
    QVERIFY(qAbs(w.geometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(w.geometry().center().y() - screen.center().y()) <= 1);
    QCOMPARE(w.size(), QSize(259, 159));
    // Shown again, it stays where the user left it.
    w.move(screen.topLeft() + QPoint(10, 20));
    // Hiding and showing makes a second show event. Centring at every show would move the window
    // away from the place just set.
    w.hide();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.pos(), screen.topLeft() + QPoint(10, 20));
}

void tst_window::layoutFollowsTheWindow_data()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("as stored") << QSize(259, 159);
    QTest::newRow("wider and taller") << QSize(600, 400);
    QTest::newRow("wider") << QSize(400, 200);
    // Small enough for the width and height formulas to go below zero: the host box would get 60 -
    // 69 - 26 = -35 and the transcript 40 - 25 - 22 = -7. Both are expected to be 0.
    QTest::newRow("narrower than the controls") << QSize(60, 40);
    QTest::newRow("tiny") << QSize(8, 5);
    QTest::newRow("the whole screen") << QGuiApplication::primaryScreen()->availableGeometry().size();
}

// Each row resizes a window that is already shown and compares every control with a formula in the
// window's width and height, so the rules are checked and not just one stored picture.
void tst_window::layoutFollowsTheWindow()
{
    QFETCH(QSize, size);
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // No minimum size of its own: the window manager's is the only one.
    QCOMPARE(w.minimumSize(), QSize(0, 0));
    // A layout that asked for room would show up in this hint, and the window could then not
    // shrink to the smallest rows.
    QVERIFY(w.minimumSizeHint().width() <= 0 && w.minimumSizeHint().height() <= 0);
    QCOMPARE(w.windowHandle()->minimumSize(), QSize(0, 0));
    // Controls inside a strip have positions relative to that strip, so they are mapped to the
    // window before they are compared.
    auto at = [&](QWidget* c) { return c->mapTo(&w, QPoint(0, 0)); };
    auto rightGap = [&](QWidget* c) { return w.width() - (at(c).x() + c->width()); };
    w.resize(size);
    QTRY_COMPARE(w.size(), size);
    // The strips keep their heights at the top and the bottom; the transcript takes what they
    // leave; the boxes keep their distances to the strips' sides; the buttons stay at the
    // right edge and the label where it is. At tiny sizes the controls overlap.
    QCOMPARE(QRect(at(p.Panel1()), p.Panel1()->size()), QRect(0, 0, size.width(), 25));
    // The bottom strip keeps its full height even in a window lower than itself: at a height of 5
    // it starts at 5 - 22 = -17, above the window's top.
    QCOMPARE(QRect(at(p.Panel3()), p.Panel3()->size()), QRect(0, size.height() - 22, size.width(), 22));
    QCOMPARE(QRect(at(p.Memo()), p.Memo()->size()), QRect(0, 25, size.width(), std::max(0, size.height() - 25 - 22)));
    // 69 pixels are kept free on the left and 26 on the right, so at the stored width the box is
    // 259 - 69 - 26 = 164 wide.
    QCOMPARE(QRect(at(p.eHablar()), p.eHablar()->size()), QRect(69, 2, std::max(0, size.width() - 69 - 26), 21));
    QCOMPARE(QRect(at(p.eMsg()), p.eMsg()->size()), QRect(1, size.height() - 22 + 1, std::max(0, size.width() - 1 - 49), 21));
    QCOMPARE(QRect(at(p.Label1()), p.Label1()->size()), QRect(5, 4, 63, 18));
    QCOMPARE(rightGap(p.bEp()), 3);
    QCOMPARE(at(p.bEp()).y(), 3);
    QCOMPARE(p.bEp()->size(), QSize(20, 18));
    QCOMPARE(rightGap(p.bEnvia()), 2);
    QCOMPARE(at(p.bEnvia()).y(), size.height() - 22 + 2);
    QCOMPARE(p.bEnvia()->size(), QSize(43, 19));
}

void tst_window::tabOrder()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    QList<QWidget*> order;
    QWidget* at = p.eHablar();
    // Six steps for five stops: the sixth must be the host box again, which shows that the chain
    // closes with no further stop in it.
    for (int i = 0; i < 6; ++i) {
        order << at;
        // Moves on at least once, then passes over widgets that the Tab key does not reach, such
        // as panels, which are in the focus chain too.
        do
            at = at->nextInFocusChain();
        while (!(at->focusPolicy() & Qt::TabFocus));
    }
    QCOMPARE(order, (QList<QWidget*>{p.eHablar(), p.bEp(), p.Memo(), p.bEnvia(), p.eMsg(), p.eHablar()}));
}

void tst_window::sendsByButtonAndEnter_data()
{
    QTest::addColumn<bool>("byEnter");
    QTest::addColumn<QString>("text");
    QTest::newRow("Envia") << false << "hi";
    QTest::newRow("Enter") << true << "hi";
    // Blanks are a message like any other: they are neither trimmed nor taken for empty input.
    QTest::newRow("three spaces") << true << "   ";
    QTest::newRow("UTF-8") << false << QString::fromUtf8("¿qué tal?");
}

// Both ways of sending must give the same result: the input cleared, the line echoed with its line
// end, and one frame at the peer with the user's name and the text's bytes.
void tst_window::sendsByButtonAndEnter()
{
    QFETCH(bool, byEnter);
    QFETCH(QString, text);
    BoxRecorder boxes;
    FakePeer peer{FakePeer::Mode::Reply};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    // The window listens on a port of its own; only its sender is pointed at the peer.
    p.NMMsg().Port = peer.Port();
    Type(p.eHablar(), "127.0.0.1");
    Type(p.eMsg(), text);
    if (byEnter)
        QTest::keyClick(p.eMsg(), Qt::Key_Return);
    else
        QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(p.eMsg()->text().isEmpty());
    QCOMPARE(p.Memo()->Model().Text(), text + "\r\n");
    const QByteArray name = TDirlako::CurrentUserName();
    // The frame carries UTF-8 bytes, not characters: "¿qué tal?" has 9 characters but 11 bytes.
    const QByteArray bytes = text.toUtf8();
    // The echo is checked at once, but the peer may record the frame a little later, so its
    // arrival is waited for.
    QTRY_COMPARE(peer.Frames().size(), size_t(1));
    QCOMPARE(peer.Frames().front(), Frame(name, bytes));
    QCOMPARE(p.sOutMsg(), bytes);
    QCOMPARE(p.NMMsg().Host, QByteArray("127.0.0.1"));
}

void tst_window::emptyInputDoesNothing()
{
    BoxRecorder boxes;
    FakePeer peer{FakePeer::Mode::Reply};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    // A peer that would answer is in place, so the lack of a connection below comes from the empty
    // input and not from a missing listener.
    p.NMMsg().Port = peer.Port();
    Type(p.eHablar(), "127.0.0.1");
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QTest::keyClick(p.eMsg(), Qt::Key_Return);
    QVERIFY(p.Memo()->document()->isEmpty());
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(peer.Connections(), 0);
    QVERIFY(p.NMMsg().Host.isEmpty()); // the send action stopped at its first step
}

void tst_window::enterInHostBoxSendsNothing()
{
    BoxRecorder boxes;
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    // There is something to send, so if nothing goes out it is because Enter was pressed in the
    // host box, not because the message was empty.
    p.eMsg()->setText("waiting");
    Type(p.eHablar(), "127.0.0.1");
    QTest::keyClick(p.eHablar(), Qt::Key_Return);
    QCOMPARE(p.eMsg()->text(), QString("waiting"));
    QVERIFY(p.Memo()->document()->isEmpty());
    QVERIFY(boxes.boxes.isEmpty());
}

void tst_window::echoComesBeforeThePost()
{
    BoxRecorder boxes;
    FakePeer peer{FakePeer::Mode::OnRelease};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    p.NMMsg().Port = peer.Port();
    p.eHablar()->setText("127.0.0.1");
    p.eMsg()->setText("hello");
    QString seenWhilePosting;
    bool inputEmpty = false;
    // The peer holds its reply until Release, so the handler sees the window while the post is
    // still unfinished. Releasing from here lets the post end and the click below return.
    p.NMMsg().OnMessageSent = [&](TComponent*) {
        seenWhilePosting = p.Memo()->Model().Text();
        inputEmpty = p.eMsg()->text().isEmpty();
        peer.Release();
    };
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QCOMPARE(seenWhilePosting, QString("hello\r\n"));
    QVERIFY(inputEmpty);
    QVERIFY(boxes.boxes.isEmpty());
}

void tst_window::failuresShowTheErrorBox_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty host") << "" << false << "Null Remote Address.";
    QTest::newRow("0.0.0.0") << "0.0.0.0" << false << "Null Remote Address.";
    // A peer listens for this row, so the failure comes from the spaces, which are not trimmed,
    // and not from an unanswered connection.
    QTest::newRow("spaces around the name") << " localhost " << true << "Null Remote Address.";
    QTest::newRow("nothing listening") << "127.0.0.1" << false << "Connection Failed.";
}

void tst_window::failuresShowTheErrorBox()
{
    QFETCH(QString, host);
    QFETCH(bool, listening);
    QFETCH(QString, text);
    BoxRecorder boxes;
    // Filled only in the rows that need a listener. Declared before the window, it is destroyed
    // after it, so the peer is there for the window's whole life.
    std::optional<FakePeer> peer;
    if (listening)
        peer.emplace(FakePeer::Mode::Reply);
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    if (peer)
        p.NMMsg().Port = peer->Port();
    else
        p.NMMsg().Port = 1; // nothing listens on loopback port 1
    p.eHablar()->setText(host);
    p.eMsg()->setText("line");
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QCOMPARE(boxes.boxes.size(), 1);
    const Box& b = boxes.boxes.front();
    QCOMPARE(b.text, text);
    QCOMPARE(b.title, errordisplay::ApplicationTitle());
    QCOMPARE(b.icon, QMessageBox::Critical);
    QCOMPARE(b.buttons, 1);
    // The echo stays, the input stays empty, and the host went to the sender unchanged.
    QCOMPARE(p.Memo()->Model().Text(), QString("line\r\n"));
    QVERIFY(p.eMsg()->text().isEmpty());
    // The row with " localhost " must arrive here with both its spaces.
    QCOMPARE(p.NMMsg().Host, host.toUtf8());
    // The program goes on: the next send works.
    FakePeer good{FakePeer::Mode::Reply};
    p.NMMsg().Port = good.Port();
    p.eHablar()->setText("127.0.0.1");
    p.eMsg()->setText("again");
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    // Still the one box from the failed send: the good one adds none.
    QCOMPARE(boxes.boxes.size(), 1);
    QTRY_COMPARE(good.Frames().size(), size_t(1));
}

void tst_window::secondSendWhilePostWaits()
{
    BoxRecorder boxes;
    FakePeer peer{FakePeer::Mode::OnRelease};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    p.NMMsg().Port = peer.Port();
    p.eHablar()->setText("127.0.0.1");
    p.eMsg()->setText("first");
    p.NMMsg().OnMessageSent = [&](TComponent*) {
        p.NMMsg().OnMessageSent = nullptr;
        // The user sends again while the first post waits for its reply.
        QTimer::singleShot(0, [&] {
            // Runs in the event loop that the first post keeps going while it waits, so the second
            // send is nested inside the first click. Release comes after the Enter key; the other
            // way round, the first post could be over before the second send began.
            p.eMsg()->setText("second");
            QTest::keyClick(p.eMsg(), Qt::Key_Return);
            peer.Release();
        });
    };
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.front().text, QString("Already connected."));
    // The refused line is echoed as well, because the echo comes before the post is tried.
    QCOMPARE(p.Memo()->Model().Text(), QString("first\r\nsecond\r\n"));
    QTRY_COMPARE(peer.Frames().size(), size_t(1));
    // The text follows its length in four digits: "first" has five bytes, hence 0005. Only the end
    // is compared, which leaves out the user's name before it.
    QVERIFY(peer.Frames().front().endsWith("0005first"));
    // The second send replaced the stored text before it was refused, although the first text is
    // the one delivered.
    QCOMPARE(p.sOutMsg(), QByteArray("second"));
}

void tst_window::fullPaneStillSends()
{
    BoxRecorder boxes;
    FakePeer peer{FakePeer::Mode::Reply};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    p.NMMsg().Port = peer.Port();
    p.eHablar()->setText("127.0.0.1");
    // Leaves at most 50 characters of room, so the line of 100 fits only if older text gives way.
    // The checks below want that line whole at the end and the length still within the limit.
    while (p.Memo()->Model().Length() < TranscriptModel::Limit - 50)
        p.Memo()->Append(QByteArray(40, 'o'));
    p.eMsg()->setText(QString(100, 'n'));
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(p.Memo()->Model().Text().endsWith(QString(100, 'n') + "\r\n"));
    QVERIFY(p.Memo()->Model().Length() <= TranscriptModel::Limit);
    QTRY_COMPARE(peer.Frames().size(), size_t(1));

    // A line that not even an empty pane can hold is refused before anything is sent, and
    // costs the transcript nothing: its head fills the room that is left.
    const QString before = p.Memo()->Model().Text();
    p.eMsg()->setText(QString(70000, 'x'));
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.front().text, QString("RichEdit line insertion error."));
    // The one connection is that of the earlier send: the refused line opened none.
    QCOMPARE(peer.Connections(), 1);
    QVERIFY(p.eMsg()->text().isEmpty());
    QVERIFY(p.Memo()->Model().Text().startsWith(before));
    // The room left is Limit - before.size() characters, filled with x to the last one, with no
    // line end after them.
    QCOMPARE(p.Memo()->Model().Text(), before + QString(TranscriptModel::Limit - before.size(), 'x'));
}

// A dot is added or not according to the message's last byte. The rows left alone end in bytes
// from 0x20, the space, to 0x2E, the dot; the slash, 0x2F, is the next byte and gets a dot, as do
// digits, letters and the last byte of a UTF-8 character. An empty message stays empty.
void tst_window::boxTextRule_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("letter") << QByteArray("Connection Failed") << QByteArray("Connection Failed.");
    QTest::newRow("digit") << QByteArray("Unknown Error No. 5") << QByteArray("Unknown Error No. 5.");
    QTest::newRow("dot") << QByteArray("Done.") << QByteArray("Done.");
    QTest::newRow("paren") << QByteArray("(x)") << QByteArray("(x)");
    QTest::newRow("bang") << QByteArray("Hey!") << QByteArray("Hey!");
    QTest::newRow("comma") << QByteArray("a,") << QByteArray("a,");
    QTest::newRow("space") << QByteArray("a ") << QByteArray("a ");
    QTest::newRow("slash") << QByteArray("a/") << QByteArray("a/.");
    QTest::newRow("UTF-8 letter") << QByteArray("se\xc3\xb1") << QByteArray("se\xc3\xb1.");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void tst_window::boxTextRule()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    QCOMPARE(errordisplay::BoxText(message), shown);
}

void tst_window::whateverAHandlerThrows_data()
{
    // An exception cannot be a column of the table, so a number picks the throw in the test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("ESockError") << 0 << QStringList{"Connection Failed."};
    QTest::newRow("std::runtime_error") << 1 << QStringList{"boom."};
    QTest::newRow("not an exception class") << 2 << QStringList{"Unknown error."};
    QTest::newRow("EAbort, the silent class") << 3 << QStringList{};
}

void tst_window::whateverAHandlerThrows()
{
    // Nothing a handler throws may leave through the event loop: it is shown, or dropped.
    QFETCH(int, kind);
    QFETCH(QStringList, shown);
    BoxRecorder boxes;
    // With no window, none that is closing: a window closed by an earlier test left the flag.
    errordisplay::SetClosing(false);
    // Run must catch whatever the function throws; an exception that got through would fail the
    // test here.
    errordisplay::Run([kind] {
        if (kind == 0)
            throw ESockError("Connection Failed");
        if (kind == 1)
            throw std::runtime_error("boom");
        if (kind == 2)
            throw 42;
        throw EAbort("quiet");
    });
    QStringList texts;
    for (const Box& b : boxes.boxes)
        texts << b.text;
    // Comparing whole lists checks the number of boxes too: the EAbort row expects an empty list,
    // so a single box would fail it.
    QCOMPARE(texts, shown);
}

void tst_window::applicationTitle_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("title");
    QTest::newRow("MyChat.EXE") << "MyChat.EXE" << "Mychat";
    QTest::newRow("dirlako") << "dirlako" << "dirlako";
    // The name ends at its first dot; cutting at the last one would leave "bin" in the title.
    // Capitals after the first letter become small, while the first letter stays as it is, as the
    // row "dirlako" shows.
    QTest::newRow("two dots") << "DIRLAKO.bin.old" << "Dirlako";
}

void tst_window::applicationTitle()
{
    QFETCH(QString, file);
    QFETCH(QString, title);
    QCOMPARE(errordisplay::TitleFromFileName(file), title);
}

void tst_window::userNameCut_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("cut");
    QTest::newRow("15 bytes whole") << QByteArray("abcdefghijklmno") << QByteArray("abcdefghijklmno");
    QTest::newRow("16 bytes") << QByteArray("abcdefghijklmnop") << QByteArray("abcdefghijklmno");
    QTest::newRow("short") << QByteArray("ana") << QByteArray("ana");
    // "ñ" is two bytes; cutting at 15 would split it.
    QTest::newRow("character across the cut") << QByteArray("abcdefghijklmn\xc3\xb1") << QByteArray("abcdefghijklmn");
    // Here 13 letters and the two-byte character make exactly 15, so the character stays and only
    // the z goes.
    QTest::newRow("character before the cut") << QByteArray("abcdefghijklm\xc3\xb1z") << QByteArray("abcdefghijklm\xc3\xb1");
}

void tst_window::userNameCut()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, cut);
    QCOMPARE(CutAtCharBoundary(name, 15), cut);
}

void tst_window::startupErrorWithoutDisplay()
{
    const QString program = qEnvironmentVariable("DIRLAKO_BUILD_DIR") + "/dirlako";
    // Without the environment variable the path is just "/dirlako". Skipping leaves the whole
    // function, so the box check at its end is not run either.
    if (!QFile::exists(program))
        QSKIP("the program is not built");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Overrides any platform chosen for the test run itself, such as one that needs no display.
    // With the display variables removed, the started program has nothing to connect to.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    run.setProcessEnvironment(env);
    run.start(program, {});
    QVERIFY(run.waitForFinished(60000));
    // Qt normally aborts when it cannot start its platform, and that would count as a crash. A
    // normal exit with code 1 shows that the program ended by itself after its report.
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 1);
    QVERIFY(run.readAllStandardError().contains("Application Error"));

    // With a display, the start-up error is a box naming the error's class and message.
    BoxRecorder boxes;
    errordisplay::ShowStartupError("ERangeError", "Range check error");
    QCOMPARE(boxes.boxes.size(), 1);
    QCOMPARE(boxes.boxes.front().title, QString("Application Error"));
    QVERIFY(boxes.boxes.front().text.contains("ERangeError"));
    QVERIFY(boxes.boxes.front().text.contains("Range check error"));
}

void tst_window::closingDuringPostEndsIt()
{
    BoxRecorder boxes;
    // This peer never replies, so no answer can end the post before the window is closed.
    FakePeer peer{FakePeer::Mode::Silent};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    p.NMMsg().Port = peer.Port();
    p.eHablar()->setText("127.0.0.1");
    p.eMsg()->setText("never answered");
    // Queued, so that the window is closed from the event loop that runs while the post waits, as
    // a user would close it, and not from inside the sender's handler.
    p.NMMsg().OnMessageSent = [&](TComponent*) { QTimer::singleShot(0, &w, &QWidget::close); };
    // As in the program: the click comes while the application's loop runs, and closing the
    // window during the post ends that loop with exit code 0.
    bool clickReturned = false;
    // Queued before exec is called, so the click runs as the loop's first work and the post waits
    // inside that loop.
    QTimer::singleShot(0, [&] {
        QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
        clickReturned = true;
    });
    // The code 99 tells a hang from a proper end, since the comparison below accepts only 0.
    QTimer::singleShot(60000, [] { QCoreApplication::exit(99); }); // a bound, should it hang
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(clickReturned);
    QVERIFY(!w.isVisible());
    // A post cut short by closing is not reported as an error.
    QVERIFY(boxes.boxes.isEmpty());
    QVERIFY(!p.NMMsg().Connected());
}

// The macro's main calls initMain before it creates the QApplication, then runs the slots. The
// include after it brings in the code moc generates, needed because the Q_OBJECT class is defined
// in a source file.
QTEST_MAIN(tst_window)
#include "tst_window.moc"
