// The conversation in the window's pane: received lines in blue after the sender's name,
// own lines and status lines, the text-size menu and "Limpiar".

#include "app/uDirlako.h"
#include "protocol/NMMSG.h"
#include "system/exceptions.h"
#include "tests/support/fakepeer.h"
#include "tests/support/windowprobe.h"

#include <QApplication>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <cmath>

namespace {

// Drives a real window and reads the outcome back from its pane. Each test builds its own TDirlako
// on a free port and reaches the controls through a WindowProbe. Lines enter by two paths: Receive
// calls the listener's handler directly, while SendOwnLine fills the boxes and clicks the button,
// with a FakePeer at the other end. Content is checked through the model's text, colour and size
// through the document's fragments. One rule runs through the tests: own and status lines take the
// theme's text colour until the first received line, and black after it.
const QColor Blue(0, 0, 255);
const QColor Black(0, 0, 0);

// Colour and size of every character of a row.
QList<QPair<QColor, qreal>> Formats(TRichEdit* pane, int row)
{
    // Holds one entry for each run of equal formatting, not for each character. A row that is
    // empty or does not exist gives an empty list.
    QList<QPair<QColor, qreal>> out;
    const QTextBlock b = pane->document()->findBlockByNumber(row);
    for (auto it = b.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat f = it.fragment().charFormat();
        out << qMakePair(f.foreground().color(), f.fontPointSize());
    }
    return out;
}

// True when the whole row has this colour and, if size is above 0, this point size. The default of
// 0 leaves the size unchecked.
bool RowIs(TRichEdit* pane, int row, const QColor& colour, qreal size = 0)
{
    const auto formats = Formats(pane, row);
    // Without this an empty or absent row would pass, as nothing in it contradicts the colour.
    if (formats.isEmpty())
        return false;
    for (const auto& f : formats)
        if (f.first != colour || (size > 0 && f.second != size))
            return false;
    return true;
}

// Sends a line through the window to a loopback peer that replies.
void SendOwnLine(WindowProbe& p, FakePeer& peer, const QString& text)
{
    // The peer's port is known only at run time, so the sending side must be given it before the
    // click.
    p.NMMsg().Port = peer.Port();
    p.eHablar()->setText("127.0.0.1");
    p.eMsg()->setText(text);
    QTest::mouseClick(p.bEnvia(), Qt::LeftButton);
}

// Delivers a message as the listener does: an error of the handler goes to the listener.
bool Receive(TDirlako& w, const QByteArray& from, const QByteArray& text)
{
    // Only EOutOfResources counts as a failed append and gives false. Any other exception passes
    // through to the caller.
    try {
        w.NMMSGServMSG(nullptr, from, text);
        return true;
    } catch (const EOutOfResources&) {
        return false;
    }
}

// The contrast ratio of two colours from their relative luminance: 1 for the same colour, 21
// for black on white.
double Contrast(const QColor& a, const QColor& b)
{
    // Undoes the sRGB curve for each channel, then weights the three by how bright they look. The
    // weights add up to 1, so white gives 1, black 0 and pure blue 0.0722.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 keeps the divisor above zero for black: white on black is 1.05 / 0.05 = 21. Taking
    // the larger value on top makes the order of the arguments irrelevant.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Travels through the data table as an int and is cast back in contextMenuOpens.
enum class MenuBy { RightClick, MenuKey, ShiftF10 };

// Lists the checked sizes in menu order. Comparing it with a list of one proves both that this
// size is checked and that no other is.
QList<QAction*> Checked(WindowProbe& p)
{
    QList<QAction*> out;
    for (QAction* a : {p.N8(), p.N10(), p.N12()})
        if (a->isChecked())
            out << a;
    return out;
}

} // namespace

// QTest runs the slots in the order declared. A slot ending in _data only fills the rows for the
// slot of the same name without the ending.
class tst_conversation : public QObject {
    Q_OBJECT
private slots:
    void coloursOwnReceivedOwn();
    void readableInLightAndDarkThemes_data();
    void readableInLightAndDarkThemes();
    void receivedTextsShownAsReceived_data();
    void receivedTextsShownAsReceived();
    void zeroByteInReceivedText();
    void statusLinesKeepTheColour();
    void menuItems();
    void separatorIsALine();
    void sizeMenu();
    void limpiar_data();
    void limpiar();
    void receivedLineAtTheLimit();
    void appendEndsTheSelection_data();
    void appendEndsTheSelection();
    void contextMenuOpens_data();
    void contextMenuOpens();
};

void tst_conversation::coloursOwnReceivedOwn()
{
    // Declared before the window, so it is destroyed after it and is there for as long as the
    // window may send.
    FakePeer peer{FakePeer::Mode::Reply};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    const QColor windowText = p.Memo()->palette().color(QPalette::WindowText);
    SendOwnLine(p, peer, "before");
    QVERIFY(Receive(w, "alice", "hi"));
    QVERIFY(Receive(w, "bob", "second"));
    SendOwnLine(p, peer, "after");
    QCOMPARE(p.Memo()->Model().Text(), QString("before\r\nalice > hi\r\nbob > second\r\nafter\r\n"));
    QVERIFY(RowIs(p.Memo(), 0, windowText));
    QVERIFY(RowIs(p.Memo(), 1, Blue));
    QVERIFY(RowIs(p.Memo(), 2, Blue));
    // Black and not windowText: a received line ends by setting a fixed black, whatever colour the
    // pane began with.
    QVERIFY(RowIs(p.Memo(), 3, Black));
    // The frames arrive while the event loop runs, so the count is polled. It is two because
    // received lines send nothing to the peer.
    QTRY_COMPARE(peer.Frames().size(), size_t(2));
}

void tst_conversation::readableInLightAndDarkThemes_data()
{
    // Palettes as a desktop theme gives them: light with the usual pale yellow tool tips, and
    // dark with light text, with dark tool tips or with pale ones.
    auto palette = [](QColor window, QColor windowText, QColor base, QColor text, QColor toolTipBase) {
        // Roles not set below keep the application's values. Setting a colour without naming a
        // group sets it for active, inactive and disabled widgets alike.
        QPalette p = QApplication::palette();
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::Button, window);
        p.setColor(QPalette::WindowText, windowText);
        p.setColor(QPalette::ButtonText, windowText);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::ToolTipBase, toolTipBase);
        p.setColor(QPalette::ToolTipText, windowText);
        return p;
    };
    const QColor paleYellow(0xFF, 0xFF, 0xDC);
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("ownLines");
    QTest::addColumn<QColor>("label");
    const QPalette light = palette(QColor(0xEF, 0xEF, 0xEF), Qt::black, Qt::white, Qt::black, paleYellow);
    QTest::newRow("light") << light << paleYellow << QColor(Qt::black) << QColor(Qt::black);
    const QColor slate(0x30, 0x38, 0x48);
    // Neither the text nor the tool tip has the usual colour here, so fixed black on pale yellow
    // would fail this row.
    const QPalette lightSlate = palette(QColor(0xEF, 0xEF, 0xEF), slate, Qt::white, slate, QColor(0xFF, 0xF8, 0xC0));
    QTest::newRow("light, other colours") << lightSlate << QColor(0xFF, 0xF8, 0xC0) << slate << slate;
    const QColor grey(0xDD, 0xDD, 0xDD);
    // Black on these tool tips has a contrast of only about 2, so the pane is expected to fall
    // back to pale yellow. The theme's light grey text would then be unreadable, hence black for
    // own lines.
    const QPalette dark = palette(QColor(0x35, 0x35, 0x35), grey, QColor(0x2A, 0x2A, 0x2A), grey, QColor(0x40, 0x40, 0x40));
    QTest::newRow("dark") << dark << paleYellow << QColor(Qt::black) << QColor(Qt::black);
    // The tool tip colour is pale enough to be kept, but the theme's white text is not usable on
    // it. Background and text are thus decided separately.
    const QPalette darkPale = palette(QColor(0x35, 0x35, 0x35), Qt::white, QColor(0x2A, 0x2A, 0x2A), Qt::white, QColor(0xFF, 0xFF, 0xE8));
    QTest::newRow("dark, pale tool tips") << darkPale << QColor(0xFF, 0xFF, 0xE8) << QColor(Qt::black) << QColor(Qt::black);
    // The luminance of this background is about 0.27. Black on it gives 0.32 / 0.05, about 6.5,
    // but blue gives 0.32 / 0.12, about 2.6, so the background is rejected for the sake of
    // received lines.
    const QPalette darkBlueTips = palette(QColor(0x35, 0x35, 0x35), Qt::white, QColor(0x2A, 0x2A, 0x2A), Qt::white, QColor(0x80, 0x80, 0xFF));
    QTest::newRow("dark, tool tips black reads on but blue does not") << darkBlueTips << paleYellow << QColor(Qt::black) << QColor(Qt::black);
}

void tst_conversation::readableInLightAndDarkThemes()
{
    QFETCH(QPalette, palette);
    QFETCH(QColor, background);
    QFETCH(QColor, ownLines);
    QFETCH(QColor, label);
    const QPalette before = QApplication::palette();
    // Set before the window is built, so that its constructor already sees the theme.
    QApplication::setPalette(palette);
    // A failing check returns from the function at once, so only a destructor is sure to put the
    // palette back for the following tests. Being declared before the window, it runs after the
    // window is gone.
    struct Restore {
        QPalette p;
        ~Restore() { QApplication::setPalette(p); }
    } restore{before};

    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    TRichEdit* pane = p.Memo();
    // The colours the controls draw with: the pane's background, its own lines before the
    // first received line and its caret, the label's text, and the strips.
    const QImage shown = pane->viewport()->grab().toImage();
    // A pixel near the bottom right corner lies clear of the caret in a pane that is still empty.
    QCOMPARE(shown.pixelColor(shown.width() - 2, shown.height() - 2), background);
    QCOMPARE(pane->palette().color(QPalette::Base), background);
    QCOMPARE(pane->Model().InsertionColour(), ownLines);
    QCOMPARE(pane->palette().color(QPalette::Text), ownLines);
    QCOMPARE(p.Label1()->palette().color(p.Label1()->foregroundRole()), label);
    // The strips are expected to keep this colour in every theme, so it is the label that has to
    // adapt.
    const QColor strip(0xF9, 0xC4, 0x46);
    QCOMPARE(p.Panel1()->palette().color(QPalette::Window), strip);
    QCOMPARE(p.Panel3()->palette().color(QPalette::Window), strip);
    // Whatever the theme, every text reads on its background.
    QVERIFY(Contrast(Black, background) >= 4.5);
    // Received lines are blue in every theme, so the background has to suit blue. On the pale
    // yellow the ratio is about 8.4.
    QVERIFY(Contrast(Blue, background) >= 4.5);
    QVERIFY(Contrast(ownLines, background) >= 4.5);
    QVERIFY(Contrast(label, strip) >= 4.5);
}

void tst_conversation::receivedTextsShownAsReceived_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("markup") << QByteArray("eve") << QByteArray("<b>x</b> <img src=x.png>")
                            << "eve > <b>x</b> <img src=x.png>\r\n";
    // Entities must stay as typed. Decoding them would show "& <" instead.
    QTest::newRow("ampersand") << QByteArray("eve") << QByteArray("&amp; &lt;") << "eve > &amp; &lt;\r\n";
    QTest::newRow("link") << QByteArray("eve") << QByteArray("<a href=\"http://x\">y</a>")
                          << "eve > <a href=\"http://x\">y</a>\r\n";
    // The name stands before the first row only, and the line breaks inside the text become rows
    // of the pane.
    QTest::newRow("CR LF pairs") << QByteArray("ana") << QByteArray("one\r\ntwo\r\nthree")
                                 << "ana > one\r\ntwo\r\nthree\r\n";
    QTest::newRow("empty name") << QByteArray() << QByteArray("hi") << " > hi\r\n";
    QTest::newRow("empty text") << QByteArray("alice") << QByteArray() << "alice > \r\n";
    // A byte that is not valid UTF-8 becomes one replacement character, and the valid ones around
    // it are kept.
    QTest::newRow("not UTF-8") << QByteArray("al\xe9") << QByteArray("ol\xe1!") << QString("al\uFFFD > ol\uFFFD!\r\n");
    QTest::newRow("UTF-8") << QByteArray("jos\xc3\xa9") << QByteArray("\xc2\xbfqu\xc3\xa9?")
                           << QString::fromUtf8("jos\xc3\xa9 > \xc2\xbfqu\xc3\xa9?\r\n");
}

void tst_conversation::receivedTextsShownAsReceived()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    QVERIFY(Receive(w, from, text));
    QCOMPARE(p.Memo()->Model().Text(), shown);
    // Each text ends with a line end, which leaves an empty last block. It has no fragments and
    // would fail RowIs, so it is left out: three received rows make four blocks.
    const int rows = p.Memo()->document()->blockCount() - 1;
    for (int row = 0; row < rows; ++row)
        QVERIFY2(RowIs(p.Memo(), row, Blue), qPrintable(QString::number(row)));
    // A link would leave the plain text unchanged, so the comparison above can't notice one. The
    // anchor flag of the fragments can.
    for (QTextBlock b = p.Memo()->document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it)
            QVERIFY(!it.fragment().charFormat().isAnchor());
}

void tst_conversation::zeroByteInReceivedText()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    // The line is shown up to the zero byte, the append fails (the listener drops the
    // error), the colour goes back to black and the next line has a row of its own.
    QVERIFY(!Receive(w, "alice", QByteArray("up to\0hidden", 12)));
    // The explicit length of 12 above carries the bytes past the zero into the message. No line
    // end follows the shown part, because the append failed before the row was finished.
    QCOMPARE(p.Memo()->Model().Text(), QString("alice > up to"));
    QVERIFY(RowIs(p.Memo(), 0, Blue));
    // The colour has to be put back on the failing path too, or the next own or status line would
    // come out blue.
    QCOMPARE(p.Memo()->Model().InsertionColour(), Black);
    QVERIFY(Receive(w, "bob", "next"));
    // The break now stands between the two rows and none follows the second, unlike after an
    // ordinary append.
    QCOMPARE(p.Memo()->Model().Text(), QString("alice > up to\r\nbob > next"));
    QVERIFY(RowIs(p.Memo(), 1, Blue));
}

void tst_conversation::statusLinesKeepTheColour()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    const QColor windowText = p.Memo()->palette().color(QPalette::WindowText);
    w.NMMSGServStatus(nullptr, "Listening");
    QVERIFY(Receive(w, "alice", "hi"));
    w.NMMSGServStatus(nullptr, "Accepting");
    QCOMPARE(p.Memo()->Model().Text(), QString("Listening\r\nalice > hi\r\nAccepting\r\n"));
    QVERIFY(RowIs(p.Memo(), 0, windowText));
    // Status lines have no colour of their own but take the one in force: the theme's before
    // alice's line, black after it.
    QVERIFY(RowIs(p.Memo(), 2, Black));
}

void tst_conversation::menuItems()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    const QList<QAction*> items = p.PopupMenu1()->actions();
    QCOMPARE(items, (QList<QAction*>{p.N8(), p.N10(), p.N12(), p.N2(), p.Limpiar1()}));
    QStringList captions;
    for (QAction* a : items)
        if (!a->isSeparator())
            captions << a->text();
    QCOMPARE(captions, (QStringList{"8", "10", "12", "Limpiar"}));
    QVERIFY(p.N2()->isSeparator());
    // A new window starts at size 8, and the checked item has to agree with the model's size.
    QCOMPARE(Checked(p), QList<QAction*>{p.N8()});
    QCOMPARE(p.Memo()->Model().FontSize(), 8.0);
}

void tst_conversation::separatorIsALine()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    // The same items around a separator made as a plain line, in a menu of the same window.
    QMenu line(&w);
    // An action can be in several menus at once, and adding it here does not move it out of the
    // window's own. Sharing the items gives both menus the same texts and widths.
    line.addActions({p.N8(), p.N10(), p.N12()});
    QAction* plain = line.addSeparator();
    line.addAction(p.Limpiar1());
    QMenu* menu = p.PopupMenu1();
    // Neither menu is ever shown, so each is given its natural size by hand before positions are
    // compared.
    menu->resize(menu->sizeHint());
    line.resize(line.sizeHint());
    const QRect drawn = menu->actionGeometry(p.N2());
    QCOMPARE(drawn, line.actionGeometry(plain));
    // Some styles draw a separator that has a text as a heading. Comparing pixels catches that
    // even where the rectangles agree.
    QCOMPARE(menu->grab(drawn).toImage(), line.grab(line.actionGeometry(plain)).toImage());
}

void tst_conversation::sizeMenu()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    p.Memo()->Append("at eight");
    p.N12()->trigger();
    QCOMPARE(Checked(p), QList<QAction*>{p.N12()});
    p.N12()->trigger(); // choosing the checked size again changes nothing
    QCOMPARE(Checked(p), QList<QAction*>{p.N12()});
    // Received lines must follow the chosen size as well as own ones, so this one is written
    // between two changes.
    QVERIFY(Receive(w, "alice", "at twelve"));
    p.N10()->trigger();
    QCOMPARE(Checked(p), QList<QAction*>{p.N10()});
    p.Memo()->Append("at ten");
    p.N8()->trigger();
    QCOMPARE(Checked(p), QList<QAction*>{p.N8()});
    // Earlier lines keep the size they were written in.
    QVERIFY(RowIs(p.Memo(), 0, p.Memo()->palette().color(QPalette::WindowText), 8));
    QVERIFY(RowIs(p.Memo(), 1, Blue, 12));
    // Black, as this own line comes after a received one.
    QVERIFY(RowIs(p.Memo(), 2, Black, 10));
}

void tst_conversation::limpiar_data()
{
    QTest::addColumn<bool>("full");
    QTest::newRow("empty pane") << false;
    QTest::newRow("full pane") << true;
}

void tst_conversation::limpiar()
{
    QFETCH(bool, full);
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    // Each message adds 8 characters of name and arrow, 90 of text and a line end, at most 100 in
    // all. The loop therefore stops close to the limit without going over it.
    if (full)
        while (p.Memo()->Model().Length() < TranscriptModel::Limit - 100)
            QVERIFY(Receive(w, "alice", QByteArray(90, 'x')));
    // Chosen before clearing, to show that clearing empties the text but leaves the size alone.
    p.N12()->trigger();
    p.Limpiar1()->trigger();
    QVERIFY(p.Memo()->document()->isEmpty());
    QCOMPARE(p.Memo()->Model().Length(), 0);
    QCOMPARE(Checked(p), QList<QAction*>{p.N12()});
    QCOMPARE(p.Memo()->Model().FontSize(), 12.0);
    // Clearing does not bring back the theme's colour: once a line has been received, the pane
    // goes on in black.
    QCOMPARE(p.Memo()->Model().InsertionColour(),
             full ? Black : p.Memo()->palette().color(QPalette::WindowText));
    QVERIFY(Receive(w, "bob", "fresh"));
    QCOMPARE(p.Memo()->Model().Text(), QString("bob > fresh\r\n"));
}

void tst_conversation::receivedLineAtTheLimit()
{
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    int i = 0;
    // A line here is about 70 characters, longer than the margin of 20, so the filling may itself
    // cross the limit and must succeed there too.
    while (p.Memo()->Model().Length() < TranscriptModel::Limit - 20)
        QVERIFY(Receive(w, "alice", QByteArray::number(i++).rightJustified(60, '-')));
    // Every arriving message is shown; the oldest lines make room.
    for (int more = 0; more < 20; ++more) {
        QVERIFY(Receive(w, "bob", "message " + QByteArray::number(more)));
        // The last block is the empty row after the final line end, so the newest message is in
        // the one before it.
        QCOMPARE(p.Memo()->document()->lastBlock().previous().text(), "bob > message " + QString::number(more));
        // The twenty messages add over 300 characters to a margin of at most 20, so old lines have
        // to go during this loop.
        QVERIFY(p.Memo()->Model().Length() <= TranscriptModel::Limit);
    }
}

void tst_conversation::appendEndsTheSelection_data()
{
    QTest::addColumn<bool>("received");
    QTest::newRow("own line") << false;
    QTest::newRow("received line") << true;
}

void tst_conversation::appendEndsTheSelection()
{
    QFETCH(bool, received);
    FakePeer peer{FakePeer::Mode::Reply};
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    const QColor windowText = p.Memo()->palette().color(QPalette::WindowText);
    p.Memo()->Append("select me");
    // Everything selected, so the selection reaches the end, where the new line goes.
    p.Memo()->selectAll();
    if (received)
        QVERIFY(Receive(w, "alice", "hi"));
    else
        SendOwnLine(p, peer, "mine");
    // Inserting at a cursor with a selection replaces the selected text. That "select me" is still
    // there shows that the selection was dropped first.
    QCOMPARE(p.Memo()->Model().Text(), QString(received ? "select me\r\nalice > hi\r\n" : "select me\r\nmine\r\n"));
    QVERIFY(!p.Memo()->textCursor().hasSelection());
    // The document's count includes the final block's own separator, so the last caret position is
    // one less. For "select me" and "mine" the count is 16 and the caret stands at 15.
    QCOMPARE(p.Memo()->textCursor().position(), p.Memo()->document()->characterCount() - 1);
    QVERIFY(RowIs(p.Memo(), 0, windowText));
    QVERIFY(RowIs(p.Memo(), 1, received ? Blue : windowText));
    // Waits for the frame, so that the exchange is not cut off by the end of the test.
    if (!received)
        QTRY_COMPARE(peer.Frames().size(), size_t(1));
}

void tst_conversation::contextMenuOpens_data()
{
    QTest::addColumn<int>("way");
    QTest::addColumn<bool>("caretOutOfView");
    QTest::newRow("right click") << int(MenuBy::RightClick) << false;
    QTest::newRow("context-menu key") << int(MenuBy::MenuKey) << false;
    QTest::newRow("Shift+F10") << int(MenuBy::ShiftF10) << false;
    QTest::newRow("Shift+F10, caret out of view") << int(MenuBy::ShiftF10) << true;
}

void tst_conversation::contextMenuOpens()
{
    QFETCH(int, way);
    QFETCH(bool, caretOutOfView);
    TDirlako w(AnyFreePort);
    WindowProbe p(w);
    w.show();
    // Shift+F10 and the focus need an active window, not merely a visible one.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    for (int i = 0; i < (caretOutOfView ? 100 : 1); ++i)
        p.Memo()->Append("a line");
    QTRY_VERIFY(p.Memo()->Settled());
    // With a hundred lines the caret is now below the visible part. A menu placed at the caret's
    // position as it is would open outside the pane, which the last position check catches.
    if (caretOutOfView)
        p.Memo()->verticalScrollBar()->setValue(0); // the caret stays at the end
    p.Memo()->setFocus();
    QWidget* viewport = p.Memo()->viewport();
    switch (MenuBy(way)) {
    case MenuBy::RightClick: {
        // The event itself is sent because platforms differ in whether a press or a release of the
        // button asks for the menu.
        QContextMenuEvent byMouse(QContextMenuEvent::Mouse, QPoint(10, 10), viewport->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(viewport, &byMouse);
        break;
    }
    case MenuBy::MenuKey: {
        QContextMenuEvent byKey(QContextMenuEvent::Keyboard, QPoint(5, 5), viewport->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(viewport, &byKey);
        break;
    }
    case MenuBy::ShiftF10:
        // Goes in as a plain key press to the pane, so the step from key to menu is tested as
        // well.
        QTest::keyClick(p.Memo(), Qt::Key_F10, Qt::ShiftModifier);
        break;
    }
    QTRY_VERIFY(p.PopupMenu1()->isVisible());
    // It opens over the pane.
    QVERIFY(QRect(viewport->mapToGlobal(QPoint(0, 0)), viewport->size()).contains(p.PopupMenu1()->pos()));
    // Closed here so that no popup is left open when the window is destroyed.
    p.PopupMenu1()->close();
    QTRY_VERIFY(!p.PopupMenu1()->isVisible());
}

QTEST_MAIN(tst_conversation)
#include "tst_conversation.moc"
