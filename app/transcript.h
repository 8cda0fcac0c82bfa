#pragma once
// The conversation transcript: a column of lines, each ending with a line break, held in a
// rich-text document so that every character keeps the colour and size it was written in.
//
// TranscriptModel owns the text and the append rules; TRichEdit is the read-only Qt view of
// it. The text holds at most Limit characters, a line break counting two: when a new line
// would pass the limit, the oldest whole rows go to make room, so no line that the pane can
// hold is refused. A line longer than the whole pane drops nothing: what fits of it is shown
// in the room that is left, and the append fails.

#include "app/linerecord.h"

#include <QColor>
#include <QTextCursor>
#include <QTextDocument>
#include <QPlainTextEdit>
#include <deque>
#include <memory>

// Received lines are blue, and the lines after them black.
inline const QColor ReceivedColour(0, 0, 255);
inline const QColor AfterReceivedColour(0, 0, 0);

// The rows in which the pane shows a line's bytes: the text up to its first zero byte, decoded
// from UTF-8, broken into rows wherever a line break of any kind stands in it.
QStringList ShownRows(const QByteArray& bytes);

class TranscriptModel {
public:
    static constexpr int Limit = 65536;
    static constexpr int LineBreakUnits = 2;

    // Works on document, which must outlive the model and is written only through it.
    explicit TranscriptModel(QTextDocument* document);

    // Adds text (UTF-8 bytes; carriage returns, line feeds and the Unicode line and paragraph
    // separators in it start further rows) as a new line at the end, in the insertion colour and
    // the current font size. Fails with EOutOfResources "RichEdit line insertion error" when the
    // line cannot be taken whole: a zero byte in it (what comes before it is shown), or a line
    // longer than an empty pane can hold (the rows stay, and what fits in the room they leave
    // is shown, possibly nothing). Returns the number of rows dropped at the top.
    int Append(const QByteArray& text);
    // The same, with what is known of the line: every row of it holds the record, which goes
    // with the last of them.
    int Append(const QByteArray& text, std::shared_ptr<LineRecord> record);
    void Clear();

    // The record of the line that the document's block belongs to, or nullptr (a status line,
    // a row waiting to be dropped, the empty block after the last line break).
    const LineRecord* RecordOfBlock(int blockNumber) const;
    // Rows that hold a record, and the records they hold (each once).
    int RowsWithRecords() const;
    // The record of the newest received line in the pane, or nullptr.
    const LineRecord* NewestReceived() const;
    int Records() const;

    QColor InsertionColour() const { return FColour; }
    void SetInsertionColour(const QColor& colour) { FColour = colour; }
    qreal FontSize() const { return FFontSize; }
    void SetFontSize(qreal points) { FFontSize = points; }

    // The text in the units of the limit, and whether it ends with a line break (only a
    // failed append leaves a last row without one).
    int Length() const { return FLength; }
    bool EndsWithLineBreak() const;
    // The text with "\r\n" after every row that has a line break.
    QString Text() const;

    // The oldest rows that appends dropped to make room are no longer part of the text (the
    // length and Text() leave them out at once), but they stay the first blocks of the document
    // until DropWaitingRows() takes them out, all in one change at its top. A change of their
    // own lays out only what goes; one that also took in the new rows at the bottom would have
    // the view lay the whole document out anew.
    int WaitingRows() const { return FWaitingRows; }
    void DropWaitingRows();

private:
    struct Line;
    // Where an append writes, and in what format.
    struct Insertion {
        QTextCursor cursor;
        QTextCharFormat format;
    };

    // Drops the oldest whole rows until units more fit under the limit, all of them if need be
    // (which empties the pane). Gives the number of rows that went.
    int MakeRoom(int units);
    // Writes the line at the end, as much of it as the limit lets in; whether all of it went in.
    bool Insert(const Line& line);
    bool InsertLineBreak(Insertion& at);
    bool InsertRow(Insertion& at, const QString& text);

    QTextDocument* FDocument;
    QColor FColour;
    qreal FFontSize = 8;
    // Units of each row, oldest first, line break included; the last entry is the row that
    // the next text goes into when the text does not end with a line break.
    std::deque<int> FRows;
    // The record of each row's line, beside FRows.
    std::deque<std::shared_ptr<LineRecord>> FRecords;
    std::shared_ptr<LineRecord> FAppending; // the record of the line being appended
    int FLength = 0;
    bool FOpenRow = false; // the last row has no line break
    int FWaitingRows = 0;
};

// The transcript pane: read-only, every character in its own colour and size, word wrap,
// vertical scroll bar as needed, the tool-tip background where the lines read on it. New
// lines scroll into view while the view follows the end, and leave the view where it is while
// the user reads further up. It is a plain-text view: it lays out only what it shows, so
// appending at the end and dropping rows at the top cost the same however long the
// transcript is. An append leaves the caret at the end with nothing selected; a drag under way
// goes on from where the button was pressed once the pointer moves or the button is released.
// A selection shows only while the pane has the focus.
class TRichEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TRichEdit(QWidget* parent = nullptr);
    ~TRichEdit() override;

    TranscriptModel& Model() { return FModel; }
    // Writes the line into the document at once; the view (layout, scroll position, repaint)
    // follows within a few milliseconds, once for all the lines appended meanwhile: the
    // append opens a batch when none is open.
    void Append(const QByteArray& text);
    // Brings the view up to date with the lines appended so far: closes the open batch.
    void Flush();
    // Whether the view is up to date with every line appended: no batch is open.
    bool Settled() const { return !FBatch; }
    void ClearText();
    // The size in points of the lines appended from now on.
    void SetFontSize(int points);

    // The same as Append, with what is known of the line (its tool tip, its mark).
    void Append(const QByteArray& text, std::shared_ptr<LineRecord> record);
    // An own line's post has ended: the view shows what became of it. text is the line's, for
    // assistive technology, which hears of a line that was not delivered.
    void PostEnded(const std::shared_ptr<LineRecord>& record, const QByteArray& text);
    // The record of the line shown at a point of the viewport, or nullptr.
    const LineRecord* RecordAt(const QPoint& viewportPoint);
    // The width of the mark of a line that was not delivered, in the document's left margin.
    static constexpr int MarkWidth = 2;
    static inline const QColor MarkColour{0xC0, 0x20, 0x20};

signals:
    // The view has caught up with the lines appended so far, and shows them.
    void CaughtUp();

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The pane's accessible description: what of the lines was not delivered.
    void DescribeUndelivered();

    // The lines appended since the view was last up to date (transcript.cpp).
    class Batch;

    // Moves the view to value, or sets the cursor leaving the view where it is, as the pane's
    // own moves, which leave the following alone.
    void PlaceView(int value);
    void SetCursorInPlace(const QTextCursor& cursor);
    // Lays the view out anew (a resize, a change of font or style) as the pane's own move: a
    // view that followed the end still does, and one that the new layout leaves at the end
    // follows it from then on.
    template <class Relayout>
    void KeepFollowing(Relayout relayout);
    // Selects from where the drag started to the point, when an append ended the selection.
    void ResumeDrag(const QPoint& at);

    TranscriptModel FModel;
    std::unique_ptr<Batch> FBatch;
    // Own lines in the pane that were not delivered, oldest first, with their text; a line
    // whose rows have all gone has no record left.
    struct Undelivered {
        std::weak_ptr<LineRecord> record;
        QString text;
    };
    std::deque<Undelivered> FUndelivered;
    std::shared_ptr<LineRecord> FAppendRecord; // the record of the line being appended
    // Whether the view follows the end: the user's last scrolling left it at the end. It holds
    // while the scroll range changes under it, which it keeps doing after the lines are in (a
    // scroll bar that comes up narrows the viewport and rows wrap anew, rows are laid out as
    // they come into view), and each change takes the view to the end again.
    bool FFollowing = true;
    QMetaObject::Connection FScrolled, FRangeChanged;
    // The pane is moving the view itself (an append, a batch closing): no scrolling of the user.
    int FPlacing = 0;
    // The left button is held down on the text, and where the drag started when an append
    // ended its selection (a cursor, so that it stays on its character while rows go at the top).
    bool FDragging = false;
    QTextCursor FDragAnchor;
};
