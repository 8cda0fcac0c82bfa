// The transcript pane: the append rules (rows and line breaks, the failed append, the
// limit with its scrollback), formats, the user's selection and scrolling, and the batch in
// which the view catches up with the lines.

#include "app/transcript.h"
#include "system/exceptions.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

namespace {

// Appends and tells whether the pane refused the line.
bool Refused(TRichEdit& pane, const QByteArray& text)
{
    try {
        pane.Append(text);
        return false;
    } catch (const EOutOfResources& e) {
        return e.Message() == "RichEdit line insertion error";
    }
}

QTextCharFormat FormatAt(TRichEdit& pane, int block)
{
    const QTextBlock b = pane.document()->findBlockByNumber(block);
    QTextCursor c(b);
    c.movePosition(QTextCursor::NextCharacter);
    return c.charFormat();
}

// Whether any pixel of the pane has the colour.
bool Shows(TRichEdit& pane, const QColor& colour)
{
    const QImage image = pane.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) == colour.rgb())
                return true;
    return false;
}

} // namespace

class tst_transcript : public QObject {
    Q_OBJECT
private slots:
    void rows_data();
    void rows();
    void failedAppendLineBreakRule();
    void zeroByteLeavesNoEmptyRow_data();
    void zeroByteLeavesNoEmptyRow();
    void scrollbackAtTheLimit();
    void roomMadeByWholeRows_data();
    void roomMadeByWholeRows();
    void lineLongerThanThePane_data();
    void lineLongerThanThePane();
    void lineLongerThanThePaneNotCutInACharacter();
    void formatsOfEachLine();
    void textIsPlain();
    void appendEndsTheSelection_data();
    void appendEndsTheSelection();
    void selectionShownOnlyWithFocus();
    void dragKeepsItsAnchor_data();
    void dragKeepsItsAnchor();
    void shownLinesToldOnlyWhenAskedFor();
    void scrolling_data();
    void scrolling();
    void followsTheEndPastAWrappedLine_data();
    void followsTheEndPastAWrappedLine();
    void batchKeepsTheTextCurrent();
    void batchEndsOnInput_data();
    void batchEndsOnInput();
    void menuKeyFindsTheNewCaret();
};

void tst_transcript::rows_data()
{
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QString>("text");
    QTest::newRow("one") << QByteArrayList{"hi"} << "hi\r\n";
    QTest::newRow("two") << QByteArrayList{"a", "b"} << "a\r\nb\r\n";
    QTest::newRow("empty line") << QByteArrayList{"", "b"} << "\r\nb\r\n";
    QTest::newRow("spaces") << QByteArrayList{"   "} << "   \r\n";
    QTest::newRow("CR LF pairs") << QByteArrayList{"x\r\ny\r\nz", "w"} << "x\r\ny\r\nz\r\nw\r\n";
    QTest::newRow("lone LF and CR") << QByteArrayList{"x\ny\rz"} << "x\r\ny\r\nz\r\n";
    QTest::newRow("invalid UTF-8") << QByteArrayList{"a\xff" "b"} << QString("a\uFFFDb\r\n");
    // The document would take these two for the marks of a frame.
    QTest::newRow("U+FDD0 and U+FDD1") << QByteArrayList{"a\xef\xb7\x90" "b\xef\xb7\x91"} << QString("a\uFFFDb\uFFFD\r\n");
}

void tst_transcript::rows()
{
    QFETCH(QByteArrayList, lines);
    QFETCH(QString, text);
    TRichEdit pane;
    for (const QByteArray& line : lines)
        pane.Append(line);
    QCOMPARE(pane.Model().Text(), text);
    QVERIFY(pane.Model().EndsWithLineBreak());
    QCOMPARE(pane.Model().Length(), int(text.size()));
}

void tst_transcript::failedAppendLineBreakRule()
{
    TRichEdit pane;
    pane.Append("first");
    // A zero byte: what comes before it is shown, the append fails, and the row stays open.
    QVERIFY(Refused(pane, QByteArray("ab\0cd", 5)));
    QCOMPARE(pane.Model().Text(), QString("first\r\nab"));
    QVERIFY(!pane.Model().EndsWithLineBreak());
    // The next lines still start rows of their own: a line break goes in front of them.
    pane.Append("next");
    QCOMPARE(pane.Model().Text(), QString("first\r\nab\r\nnext"));
    pane.Append("more");
    QCOMPARE(pane.Model().Text(), QString("first\r\nab\r\nnext\r\nmore"));
    QCOMPARE(pane.Model().Length(), int(pane.Model().Text().size()));
    // After a clear the pane starts afresh.
    pane.ClearText();
    pane.Append("x");
    QCOMPARE(pane.Model().Text(), QString("x\r\n"));
}

void tst_transcript::zeroByteLeavesNoEmptyRow_data()
{
    QTest::addColumn<QByteArrayList>("before");
    QTest::addColumn<QByteArray>("line"); // refused: it holds a zero byte
    QTest::addColumn<QString>("text");    // after the line, then "next"
    const QByteArray atStart("\0abc", 4);
    QTest::newRow("at the start, empty pane") << QByteArrayList{} << atStart << "next\r\n";
    QTest::newRow("at the start, after a line") << QByteArrayList{"first"} << atStart << "first\r\nnext\r\n";
    QTest::newRow("at the start, after an open row")
        << QByteArrayList{"first", QByteArray("ab\0cd", 5)} << atStart << "first\r\nab\r\nnext\r\n";
    QTest::newRow("right after a line break of its own")
        << QByteArrayList{"first"} << QByteArray("x\r\n\0y", 5) << "first\r\nx\r\nnext\r\n";
}

void tst_transcript::zeroByteLeavesNoEmptyRow()
{
    QFETCH(QByteArrayList, before);
    QFETCH(QByteArray, line);
    QFETCH(QString, text);
    TRichEdit pane;
    for (const QByteArray& l : before)
        Refused(pane, l);
    // Nothing of the line stands before its zero byte on a row of its own: it opens no row,
    // and the next line follows the last one directly (on an empty pane, on the first row).
    QVERIFY(Refused(pane, line));
    QVERIFY(pane.Model().EndsWithLineBreak());
    pane.Append("next");
    QCOMPARE(pane.Model().Text(), text);
    QCOMPARE(pane.Model().Length(), int(text.size()));
}

void tst_transcript::scrollbackAtTheLimit()
{
    TRichEdit pane;
    const int limit = TranscriptModel::Limit;
    // 98 characters and a line break: 100 units a line.
    auto line = [](int i) { return QByteArray::number(i).rightJustified(98, '.'); };
    int i = 0;
    while (pane.Model().Length() + 100 <= limit)
        pane.Append(line(i++));
    QCOMPARE(pane.Model().Length(), (limit / 100) * 100);
    const int rows = pane.document()->blockCount();
    for (int more = 0; more < 50; ++more) {
        pane.Append(line(i++)); // never refused
        QVERIFY(pane.Model().Length() <= limit);
    }
    // The dropped rows leave the document once the view catches up.
    QTRY_VERIFY(pane.Settled());
    QCOMPARE(pane.document()->blockCount(), rows);
    // The oldest lines went, whole, and the newest is the last row.
    QCOMPARE(pane.document()->firstBlock().text(), QString::fromLatin1(line(50)));
    QCOMPARE(pane.document()->lastBlock().previous().text(), QString::fromLatin1(line(i - 1)));
    QCOMPARE(pane.Model().Length(), int(pane.Model().Text().size()));
}

void tst_transcript::roomMadeByWholeRows_data()
{
    QTest::addColumn<QList<int>>("rows"); // characters of each row before, oldest first
    QTest::addColumn<int>("line");        // characters of the new line
    QTest::addColumn<int>("dropped");     // the oldest rows that go for it
    // 655 rows of 100 units leave 36; a line of n characters needs n + 2, so n - 34 more.
    const QList<int> even(655, 98);
    QTest::newRow("fits in what is left") << even << 34 << 0;
    QTest::newRow("one unit over") << even << 35 << 1;
    QTest::newRow("to one unit short of a row's end") << even << 133 << 1;
    QTest::newRow("to a row's end") << even << 134 << 1;
    QTest::newRow("to one unit past a row's end") << even << 135 << 2;
    QTest::newRow("to one unit past the next row's end") << even << 235 << 3;
    // Rows of 12 and 32 units first, then 654 of 100: 92 units left, and a line of n
    // characters needs n - 90 more.
    QList<int> uneven{10, 30};
    uneven += QList<int>(654, 98);
    QTest::newRow("uneven, to the first row's end") << uneven << 102 << 1;
    QTest::newRow("uneven, to one unit past the first row's end") << uneven << 103 << 2;
    QTest::newRow("uneven, to the second row's end") << uneven << 134 << 2;
    QTest::newRow("uneven, to one unit past the second row's end") << uneven << 135 << 3;
    // A line that takes the whole limit: every row goes, and it fills the pane.
    QTest::newRow("every row") << even << TranscriptModel::Limit - 2 << 655;
}

void tst_transcript::roomMadeByWholeRows()
{
    // A line that fits in an empty pane goes in whole, and only as many of the oldest whole
    // rows go as it needs room for.
    QFETCH(QList<int>, rows);
    QFETCH(int, line);
    QFETCH(int, dropped);
    QTextDocument document;
    TranscriptModel model(&document);
    QStringList kept;
    for (int i = 0; i < rows.size(); ++i) {
        const QByteArray row = QByteArray::number(i).rightJustified(rows[i], '.');
        QCOMPARE(model.Append(row), 0);
        kept << QString::fromLatin1(row);
    }
    const QByteArray text(line, 'n');
    int went = -1; // refused
    try {
        went = model.Append(text);
    } catch (const EOutOfResources&) {
    }
    QCOMPARE(went, dropped);
    kept = kept.mid(dropped);
    kept << QString::fromLatin1(text);
    QCOMPARE(model.Length(), int(kept.join(QString()).size()) + 2 * int(kept.size()));
    QVERIFY(model.Length() <= TranscriptModel::Limit);
    QCOMPARE(model.Text(), kept.join("\r\n") + "\r\n");
}

void tst_transcript::lineLongerThanThePane_data()
{
    QTest::addColumn<QByteArrayList>("before"); // lines appended first; a zero byte leaves its row open
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("shown");             // characters of the line that the pane shows
    const int limit = TranscriptModel::Limit;
    // Eight rows of 7,500 characters and their line breaks: 60,016 units, and the line has
    // the 5,520 that they leave.
    const QByteArrayList eight(8, QByteArray(7500, 'o'));
    QTest::newRow("eight rows") << eight << QByteArray(70000, 'n') << limit - 8 * 7502;
    QTest::newRow("one short row") << QByteArrayList{"old"} << QByteArray(limit + 10, 'n') << limit - 5;
    // 655 rows of 100 units and one of 36: not a unit left, and nothing of the line shows.
    QByteArrayList full(655, QByteArray(98, 'o'));
    full << QByteArray(34, 'o');
    QTest::newRow("full pane") << full << QByteArray(limit, 'n') << 0;
    // The last row left open by a failed append, one unit short of the limit: no room for the
    // line break in front of the line.
    QByteArrayList openRow(655, QByteArray(98, 'o'));
    openRow << QByteArray(35, 'o') + '\0';
    QTest::newRow("open row, no room for a line break") << openRow << QByteArray(limit, 'n') << 0;
    // The line's own rows go in one by one, as far as they fit.
    QTest::newRow("rows of its own") << eight << QByteArray(3000, 'n') + "\r\n" + QByteArray(70000, 'm') << limit - 8 * 7502;
}

void tst_transcript::lineLongerThanThePane()
{
    QFETCH(QByteArrayList, before);
    QFETCH(QByteArray, line);
    QFETCH(int, shown);
    TRichEdit pane;
    for (const QByteArray& l : before)
        Refused(pane, l);
    const QString kept = pane.Model().Text();
    const bool open = !pane.Model().EndsWithLineBreak();
    QVERIFY(Refused(pane, line));
    // Nothing of the transcript goes for a line that not even an empty pane could hold: the
    // rows stay, and the head of the line fills the room they leave.
    QString expected = kept;
    if (shown > 0)
        expected += (open ? "\r\n" : "") + QString::fromLatin1(line).left(shown);
    QCOMPARE(pane.Model().Text().size(), expected.size());
    QCOMPARE(pane.Model().Text(), expected);
    QCOMPARE(pane.Model().Length(), int(expected.size()));
    QVERIFY(pane.Model().Length() <= TranscriptModel::Limit);
    QCOMPARE(pane.Model().EndsWithLineBreak(), shown == 0 ? !open : expected.endsWith("\r\n"));
    // A line that fits in an empty pane still makes room by dropping the oldest rows, and
    // starts a row of its own, right below the last one: no empty row between them.
    const bool openBefore = !pane.Model().EndsWithLineBreak();
    pane.Append("after");
    const QString text = pane.Model().Text();
    QVERIFY2(text == "after\r\n" || text.endsWith(openBefore ? "\r\nafter" : "\r\nafter\r\n"), qPrintable(text.right(40)));
    QVERIFY(!text.contains("\r\n\r\n"));
    QCOMPARE(pane.Model().Length(), int(text.size()));
    QVERIFY(pane.Model().Length() <= TranscriptModel::Limit);
}

void tst_transcript::lineLongerThanThePaneNotCutInACharacter()
{
    TRichEdit pane;
    pane.Append("old");
    // A pair of surrogates goes whole at the limit, or not at all.
    const QString faces = QString::fromUtf8("\xf0\x9f\x98\x80").repeated(TranscriptModel::Limit);
    QVERIFY(Refused(pane, faces.toUtf8()));
    QCOMPARE(pane.Model().Length(), TranscriptModel::Limit - 1);
    QVERIFY(pane.Model().Text().startsWith("old\r\n"));
    QVERIFY(!pane.Model().Text().back().isHighSurrogate());
}

void tst_transcript::formatsOfEachLine()
{
    TRichEdit pane;
    const QColor start = pane.Model().InsertionColour();
    QCOMPARE(start, pane.palette().color(QPalette::WindowText));
    QCOMPARE(pane.Model().FontSize(), 8.0);
    pane.Append("own");
    pane.Model().SetInsertionColour(Qt::blue);
    pane.Model().SetFontSize(12);
    pane.Append("received");
    pane.Model().SetInsertionColour(Qt::black);
    pane.Append("own again");
    QCOMPARE(FormatAt(pane, 0).foreground().color(), start);
    QCOMPARE(FormatAt(pane, 0).fontPointSize(), 8.0);
    QCOMPARE(FormatAt(pane, 1).foreground().color(), QColor(Qt::blue));
    QCOMPARE(FormatAt(pane, 1).fontPointSize(), 12.0);
    QCOMPARE(FormatAt(pane, 2).foreground().color(), QColor(Qt::black));
}

void tst_transcript::textIsPlain()
{
    TRichEdit pane;
    const QByteArray markup = "<b>x</b> <img src=\"a.png\"> &amp; <a href=\"http://h\">l</a>";
    pane.Append(markup);
    QCOMPARE(pane.Model().Text(), QString::fromLatin1(markup) + "\r\n");
    QCOMPARE(pane.toPlainText(), QString::fromLatin1(markup) + "\n");
    QVERIFY(!FormatAt(pane, 0).isAnchor());
    QVERIFY(!FormatAt(pane, 0).font().bold());
}

void tst_transcript::appendEndsTheSelection_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to"); // -1: the end of the text
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("start of the text") << 0 << 4 << QByteArray("new line");
    QTest::newRow("everything") << 0 << -1 << QByteArray("new line");
    QTest::newRow("from the middle to the end") << 5 << -1 << QByteArray("new line");
    QTest::newRow("caret in the middle") << 3 << 3 << QByteArray("new line");
    QTest::newRow("everything, failed append") << 0 << -1 << QByteArray("cut\0off", 7);
}

void tst_transcript::appendEndsTheSelection()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QByteArray, line);
    TRichEdit pane;
    pane.resize(300, 200);
    pane.show();
    QVERIFY(QTest::qWaitForWindowActive(&pane));
    pane.setFocus();
    pane.Append("keep this");
    pane.Append("second");
    const QColor before = FormatAt(pane, 0).foreground().color();
    QTextCursor selection(pane.document());
    selection.setPosition(from);
    selection.setPosition(to < 0 ? pane.document()->characterCount() - 1 : to, QTextCursor::KeepAnchor);
    pane.setTextCursor(selection);
    pane.Model().SetInsertionColour(Qt::blue);
    try {
        pane.Append(line);
    } catch (const EOutOfResources&) {
    }
    pane.Append("one more");
    QTRY_VERIFY(pane.Settled());
    // The insertion point is at the end, nothing is selected, and the text that was selected
    // keeps its colour while the new lines have theirs.
    QVERIFY(!pane.textCursor().hasSelection());
    QCOMPARE(pane.textCursor().position(), pane.document()->characterCount() - 1);
    QCOMPARE(FormatAt(pane, 0).foreground().color(), before);
    QCOMPARE(FormatAt(pane, 2).foreground().color(), QColor(Qt::blue));
    QCOMPARE(FormatAt(pane, 3).foreground().color(), QColor(Qt::blue));
    // Nothing is drawn selected, though the pane has the focus, and a copy takes nothing.
    QVERIFY(!Shows(pane, pane.palette().color(QPalette::Active, QPalette::Highlight)));
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    pane.copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
}

void tst_transcript::selectionShownOnlyWithFocus()
{
    QWidget window;
    auto* pane = new TRichEdit(&window);
    auto* other = new QLineEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(pane);
    layout->addWidget(other);
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    pane->Model().SetInsertionColour(Qt::blue);
    pane->Append("keep this");
    pane->Append("second");
    QTRY_VERIFY(pane->Settled());
    QTextCursor selection(pane->document());
    selection.setPosition(0);
    selection.setPosition(9, QTextCursor::KeepAnchor);
    pane->setTextCursor(selection);
    const QColor highlight = pane->palette().color(QPalette::Active, QPalette::Highlight);

    pane->setFocus();
    QVERIFY(pane->hasFocus());
    QVERIFY(Shows(*pane, highlight));

    // Without the focus the pane looks as it would with nothing selected: no highlight, and
    // the selected characters in their own colour.
    other->setFocus();
    QVERIFY(!pane->hasFocus());
    const QImage hidden = pane->grab().toImage();
    pane->setTextCursor(QTextCursor(pane->document()));
    QCOMPARE(hidden, pane->grab().toImage());
    pane->setTextCursor(selection);

    // The selection is still there and shows again with the focus.
    pane->setFocus();
    QCOMPARE(pane->textCursor().selectedText(), QStringLiteral("keep this"));
    QVERIFY(Shows(*pane, highlight));
}

void tst_transcript::dragKeepsItsAnchor_data()
{
    QTest::addColumn<bool>("full");      // at the limit: each line that comes drops the oldest row
    QTest::addColumn<bool>("moveAgain"); // the pointer moves after the lines came, before the release
    QTest::addColumn<int>("arrivals");   // times that lines come during the drag, five each time
    QTest::newRow("lines come, move, release") << false << true << 1;
    QTest::newRow("lines come, release") << false << false << 1;
    QTest::newRow("lines come twice, move, release") << false << true << 2;
    QTest::newRow("rows dropped at the top, move, release") << true << true << 1;
    QTest::newRow("rows dropped at the top, release") << true << false << 1;
    QTest::newRow("rows dropped at the top twice, move, release") << true << true << 2;
}

void tst_transcript::dragKeepsItsAnchor()
{
    // The user drags over a few lines while lines come: each append ends the selection, the
    // view stays where the user reads, and the drag goes on from where the button was pressed,
    // on the same character, whatever went at the top meanwhile.
    QFETCH(bool, full);
    QFETCH(bool, moveAgain);
    QFETCH(int, arrivals);
    TRichEdit pane;
    pane.resize(300, 200);
    pane.show();
    QVERIFY(QTest::qWaitForWindowActive(&pane));
    pane.setFocus();
    // Rows of 11 characters and a line break, too short to wrap: one line of the scroll bar each.
    int n = 0;
    auto line = [&](const char* word) { return word + QByteArray::number(++n).rightJustified(5, '0'); };
    const int rows = full ? TranscriptModel::Limit / 13 : 55;
    for (int i = 0; i < rows; ++i)
        pane.Append(line("linea "));
    pane.Flush();
    QScrollBar* bar = pane.verticalScrollBar();
    const int top = rows - 45;
    bar->setValue(top);
    QCOMPARE(bar->value(), top);
    QWidget* viewport = pane.viewport();
    // The point on the given row, at the given character, in the viewport.
    auto at = [&](int row, int column) {
        QTextCursor c(pane.document()->findBlockByNumber(row));
        c.setPosition(c.position() + column);
        return pane.cursorRect(c).center() + QPoint(1, 0);
    };
    // Four rows in view, lines 15 to 18 of 55 in the shorter pane.
    const int first = top + 4, last = top + 7;
    const QPoint press = at(first, 3), dragged = at(last, 6);
    QVERIFY(viewport->rect().contains(press) && viewport->rect().contains(dragged));
    QTest::mousePress(viewport, Qt::LeftButton, {}, press);
    QTest::mouseMove(viewport, dragged);
    auto row = [&](int number) { return pane.document()->findBlockByNumber(number).text(); };
    QCOMPARE(pane.textCursor().selectedText(), row(first).mid(3) + QChar::ParagraphSeparator + row(first + 1) +
                                                   QChar::ParagraphSeparator + row(first + 2) +
                                                   QChar::ParagraphSeparator + row(last).left(6));
    const QString selected = pane.textCursor().selectedText();
    const QString topRow = pane.cursorForPosition(QPoint(0, 0)).block().text();
    for (int k = 0; k < arrivals; ++k) {
        for (int i = 0; i < 5; ++i)
            pane.Append(line("nueva "));
        QTRY_VERIFY(pane.Settled());
        // The append ends the selection, and the view stays on the rows the user reads.
        QVERIFY(!pane.textCursor().hasSelection());
        QCOMPARE(pane.cursorForPosition(QPoint(0, 0)).block().text(), topRow);
        if (moveAgain)
            QTest::mouseMove(viewport, dragged + QPoint(0, k % 2));
    }
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, dragged);
    // What the user dragged over is selected: from the pressed character to the pointer.
    QCOMPARE(pane.textCursor().selectedText(), selected);
    QCOMPARE(pane.cursorForPosition(QPoint(0, 0)).block().text(), topRow);
    QCOMPARE(pane.Model().Text().count("nueva"), 5 * arrivals);
    QCOMPARE(pane.document()->firstBlock().text() != "linea 00001", full);
}

void tst_transcript::shownLinesToldOnlyWhenAskedFor()
{
    static QStringList told;
    told.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& text) {
            if (context.category && QByteArray(context.category) == "dirlako.transcript")
                told << text;
        });
    TRichEdit pane;
    pane.Append("quiet");
    QLoggingCategory::setFilterRules(QStringLiteral("dirlako.transcript.debug=true"));
    pane.Append("told");
    QVERIFY(Refused(pane, QByteArray("not shown\0whole", 15)));
    pane.Append("told too");
    QLoggingCategory::setFilterRules(QString());
    pane.Append("quiet again");
    qInstallMessageHandler(previous);
    QCOMPARE(told, (QStringList{"told", "told too"}));
}

void tst_transcript::scrolling_data()
{
    QTest::addColumn<bool>("selected");
    QTest::newRow("nothing selected") << false;
    QTest::newRow("everything selected") << true;
}

void tst_transcript::scrolling()
{
    QFETCH(bool, selected);
    TRichEdit pane;
    pane.resize(200, 100);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QScrollBar* bar = pane.verticalScrollBar();
    auto append = [&](const QByteArray& line, bool settle = true) {
        if (selected) {
            const int view = bar->value();
            pane.selectAll();
            bar->setValue(view);
        }
        pane.Append(line);
        // The view follows within a few milliseconds, once for all the lines appended.
        if (settle)
            QTRY_VERIFY(pane.Settled());
    };
    // Rows of ten characters and a line break, short enough not to wrap: every row is one
    // line of the scroll bar, and 12 units of the limit.
    int n = 0;
    auto next = [&] { return "line " + QByteArray::number(n++).rightJustified(5, '0'); };
    for (int i = 0; i < 100; ++i)
        append(next(), false);
    QTRY_VERIFY(pane.Settled());
    QVERIFY(bar->maximum() > 0);
    // Showing the end: new lines come into view.
    QCOMPARE(bar->value(), bar->maximum());
    append(next());
    QCOMPARE(bar->value(), bar->maximum());
    // Scrolled up to read: the view stays.
    bar->setValue(bar->maximum() / 3);
    const int reading = bar->value();
    append(next());
    QCOMPARE(bar->value(), reading);
    // Scrolled up a row on the scroll bar's own arrow while a batch is open: the click closes
    // the batch first, as input to the view does, and the view stays a row up from the end.
    bar->setValue(bar->maximum());
    append(next(), false);
    QVERIFY(!pane.Settled());
    QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, 2));
    QVERIFY(pane.Settled());
    const int rowUp = bar->value();
    QCOMPARE(rowUp, bar->maximum() - 1);
    append(next());
    QCOMPARE(bar->value(), rowUp);
    // At the limit, a row dropped at the top takes the view up by its line.
    while (pane.Model().Length() + 12 <= TranscriptModel::Limit)
        append(next(), false);
    QTRY_VERIFY(pane.Settled());
    bar->setValue(bar->maximum() / 3);
    const int before = bar->value();
    append(next());
    QCOMPARE(pane.document()->firstBlock().text(), QStringLiteral("line 00001"));
    QCOMPARE(bar->value(), before - 1);
    bar->setValue(bar->maximum());
    append(next());
    QCOMPARE(bar->value(), bar->maximum());
}

void tst_transcript::followsTheEndPastAWrappedLine_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("shortLines"); // before the long line, too few for a scroll bar
    QTest::addColumn<bool>("received");  // or an own line
    QTest::addColumn<QByteArray>("line");
    // What the window gives the pane at its stored size, and a wider one.
    const QSize stored(259, 112), wider(600, 112);
    const QByteArray url = "http://example.org/" + QByteArray(153, 'a');
    auto words = [](int size) { return QByteArray("una palabra mas, ").repeated(size).left(size); };
    QTest::newRow("URL of 172, received") << stored << 4 << true << url;
    QTest::newRow("URL of 172, own") << stored << 4 << false << url;
    QTest::newRow("URL of 190, received") << stored << 4 << true << url + QByteArray(18, 'b');
    QTest::newRow("702 of text, received") << stored << 4 << true << words(702);
    QTest::newRow("300 into an empty pane, received") << stored << 0 << true << QByteArray(300, 'x');
    QTest::newRow("300 of text into an empty pane, own") << stored << 0 << false << words(300);
    QTest::newRow("9,999 without spaces, received") << stored << 4 << true << QByteArray(9999, 'b');
    QTest::newRow("400 of text pasted, own") << stored << 4 << false << words(400);
    QTest::newRow("URL of 172, wider") << wider << 4 << true << url;
    QTest::newRow("URL of 190, wider") << wider << 4 << true << url + QByteArray(18, 'b');
    QTest::newRow("702 of text, wider") << wider << 4 << false << words(702);
    QTest::newRow("9,999 without spaces, wider") << wider << 4 << true << QByteArray(9999, 'b');
}

void tst_transcript::followsTheEndPastAWrappedLine()
{
    // A line that wraps into enough rows brings up the scroll bar, which narrows the viewport:
    // the line wraps again into more rows after the view has gone to the end. The view follows
    // the end all the same, and the lines after it come into view.
    QFETCH(QSize, size);
    QFETCH(int, shortLines);
    QFETCH(bool, received);
    QFETCH(QByteArray, line);
    TRichEdit pane;
    pane.resize(size);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QScrollBar* bar = pane.verticalScrollBar();
    // The scroll bar shows where the range needs it, the view is at the end and the last row
    // stands whole in the viewport.
    auto showsTheEnd = [&] {
        QTextCursor lastRow(pane.document());
        lastRow.setPosition(pane.document()->lastBlock().position() - 1);
        const QRect row = pane.cursorRect(lastRow);
        return pane.Settled() && bar->isVisible() == (bar->maximum() > 0) && bar->value() == bar->maximum() &&
               row.top() >= 0 && row.bottom() < pane.viewport()->height();
    };
    // Short lines, the long line, and short lines again; received ones after a name, in blue.
    QList<QPair<QByteArray, bool>> lines;
    for (int i = 1; i <= shortLines + 3; ++i)
        lines << qMakePair("corto " + QByteArray::number(i), i % 2 == 1);
    lines.insert(shortLines, qMakePair(line, received));
    for (int i = 0; i < lines.size(); ++i) {
        const auto& [text, fromPeer] = lines[i];
        if (i == shortLines)
            QCOMPARE(bar->maximum(), 0);
        pane.Model().SetInsertionColour(fromPeer ? ReceivedColour : AfterReceivedColour);
        pane.Append(fromPeer ? "ann > " + text : text);
        const QByteArray where = "after line " + QByteArray::number(i + 1) + " of " + QByteArray::number(lines.size());
        QTRY_VERIFY2_WITH_TIMEOUT(showsTheEnd(), where + ": " + QByteArray::number(bar->value()) + " of " +
                                                     QByteArray::number(bar->maximum()), 5000);
        // And it stays there once everything that the change set off has run.
        QCoreApplication::processEvents();
        QVERIFY2(showsTheEnd(), where);
    }
    QVERIFY(bar->isVisible());
    // The user narrows the pane and widens it again: the rows wrap anew, and the view still
    // follows the end.
    for (const QSize& to : {size - QSize(60, 0), size}) {
        pane.resize(to);
        QTRY_VERIFY2_WITH_TIMEOUT(showsTheEnd(), "at a width of " + QByteArray::number(to.width()) + ": " +
                                                     QByteArray::number(bar->value()) + " of " +
                                                     QByteArray::number(bar->maximum()), 5000);
    }
}

void tst_transcript::batchKeepsTheTextCurrent()
{
    TRichEdit pane;
    // 98 characters and a line break: 100 units a line; the pane full to the last one.
    auto line = [](int i) { return QByteArray::number(i).rightJustified(98, '.'); };
    int i = 0;
    while (pane.Model().Length() + 100 <= TranscriptModel::Limit)
        pane.Append(line(i++));
    pane.Flush();
    QVERIFY(pane.Settled());
    const int rows = i;
    // In a batch, the document takes each line at once; the rows dropped for them are out of
    // the text, and wait at the top of the document until the batch ends.
    pane.Append(line(i++));
    pane.Append(line(i++));
    QVERIFY(!pane.Settled());
    QCOMPARE(pane.Model().WaitingRows(), 2);
    QCOMPARE(pane.document()->lastBlock().previous().text(), QString::fromLatin1(line(i - 1)));
    QVERIFY(pane.Model().Text().startsWith(QString::fromLatin1(line(2)) + "\r\n"));
    QCOMPARE(pane.Model().Length(), rows * 100);
    // Its end takes them out, and the view follows.
    QSignalSpy caughtUp(&pane, &TRichEdit::CaughtUp);
    QTRY_VERIFY(pane.Settled());
    QCOMPARE(caughtUp.size(), 1);
    QCOMPARE(pane.Model().WaitingRows(), 0);
    QCOMPARE(pane.document()->blockCount(), rows + 1);
    QCOMPARE(pane.document()->firstBlock().text(), QString::fromLatin1(line(2)));
}

void tst_transcript::batchEndsOnInput_data()
{
    QTest::addColumn<int>("input");
    QTest::newRow("key") << int(QEvent::KeyPress);
    QTest::newRow("mouse button") << int(QEvent::MouseButtonPress);
    QTest::newRow("mouse drag") << int(QEvent::MouseMove);
    QTest::newRow("wheel") << int(QEvent::Wheel);
    QTest::newRow("context menu") << int(QEvent::ContextMenu);
    QTest::newRow("focus in") << int(QEvent::FocusIn);
    QTest::newRow("focus out") << int(QEvent::FocusOut);
}

void tst_transcript::batchEndsOnInput()
{
    // The user's input finds the view up to date with every line, without waiting for the
    // batch's time to be up: the caret, the hit tests of the mouse and the menu go by it.
    QFETCH(int, input);
    TRichEdit pane;
    pane.resize(200, 100);
    pane.setContextMenuPolicy(Qt::CustomContextMenu);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    for (int i = 0; i < 50; ++i)
        pane.Append("line " + QByteArray::number(i));
    QVERIFY(!pane.Settled());
    QSignalSpy caughtUp(&pane, &TRichEdit::CaughtUp);
    const QPoint at(10, 10);
    switch (QEvent::Type(input)) {
    case QEvent::KeyPress:
        QTest::keyClick(&pane, Qt::Key_Up);
        break;
    case QEvent::MouseButtonPress:
        QTest::mousePress(pane.viewport(), Qt::LeftButton, {}, at);
        break;
    case QEvent::MouseMove: {
        QMouseEvent move(QEvent::MouseMove, at, pane.viewport()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(pane.viewport(), &move);
        break;
    }
    case QEvent::Wheel: {
        QWheelEvent wheel(at, pane.viewport()->mapToGlobal(at), {}, QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
        QApplication::sendEvent(pane.viewport(), &wheel);
        break;
    }
    case QEvent::ContextMenu: {
        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, pane.viewport()->mapToGlobal(at));
        QApplication::sendEvent(pane.viewport(), &menu);
        break;
    }
    default: {
        QFocusEvent focus(QEvent::Type(input), Qt::TabFocusReason);
        QApplication::sendEvent(&pane, &focus);
        break;
    }
    }
    QVERIFY(pane.Settled());
    QCOMPARE(caughtUp.size(), 1);
}

void tst_transcript::menuKeyFindsTheNewCaret()
{
    // Shift+F10 opens the menu at the caret, which the last append left behind the newest line.
    QWidget window;
    auto* pane = new TRichEdit(&window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(pane);
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    pane->setFocus();
    pane->setContextMenuPolicy(Qt::CustomContextMenu);
    for (int i = 0; i < 200; ++i)
        pane->Append("line " + QByteArray::number(i));
    pane->Flush();
    pane->verticalScrollBar()->setValue(0);
    // Lines come while the user reads the top, and the user asks for the menu.
    for (int i = 0; i < 5; ++i)
        pane->Append("more " + QByteArray::number(i));
    struct MenuAt : QObject {
        QPoint at{-1, -1};
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::ContextMenu)
                at = static_cast<QContextMenuEvent*>(e)->pos();
            return false;
        }
    } menu;
    pane->viewport()->installEventFilter(&menu);
    QTest::keyClick(pane, Qt::Key_F10, Qt::ShiftModifier);
    // The caret is out of view: the menu opens in the middle of the pane.
    QVERIFY(!pane->viewport()->rect().contains(pane->cursorRect().center()));
    QCOMPARE(menu.at, pane->viewport()->rect().center());
    // Scrolled to the end, where the caret is: the menu opens there.
    pane->verticalScrollBar()->setValue(pane->verticalScrollBar()->maximum());
    pane->Append("one more");
    QTest::keyClick(pane, Qt::Key_F10, Qt::ShiftModifier);
    QVERIFY(pane->viewport()->rect().contains(pane->cursorRect().center()));
    QCOMPARE(menu.at, pane->cursorRect().center());
}

QTEST_MAIN(tst_transcript)
#include "tst_transcript.moc"
