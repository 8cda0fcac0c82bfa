#include "transcript.h"

#include "contrast.h"
#include "exceptions.h"
#include "frame.h"
#include "windowtexts.h"

#include <QBasicTimer>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QPainter>
#include <QToolTip>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimerEvent>
#include <algorithm>

namespace {

// Each line that the pane shows whole, as debug messages: off unless switched on, for
// example with QT_LOGGING_RULES="dirlako.transcript.debug=true".
Q_LOGGING_CATEGORY(ShownLines, "dirlako.transcript", QtWarningMsg)

// How long the lines of a batch wait for the view at most: far below what the eye notices, and
// long enough to take in a burst of lines that arrive one event-loop turn after another.
constexpr int BatchMilliseconds = 10;

// The tool-tip background of a light theme.
const QColor LightToolTipBase(0xFF, 0xFF, 0xDC);

} // namespace

// Carriage return and line feed pairs, either of them alone, and the paragraph and line
// separators end a row. U+FDD0 and U+FDD1 are no characters, and the document would take them
// for the marks of a frame and start a row: they show as the replacement character, as bytes
// that are not UTF-8 do.
QStringList ShownRows(const QByteArray& bytes)
{
    QString text = QString::fromUtf8(frame::UpToZero(bytes));
    text.replace(QChar(0xFDD0), QChar::ReplacementCharacter);
    text.replace(QChar(0xFDD1), QChar::ReplacementCharacter);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text.split(QLatin1Char('\n'));
}

// The pieces of one line as written: optional line break, rows separated by line breaks,
// optional line break.
struct TranscriptModel::Line {
    bool leadingBreak;
    QStringList rows;
    bool trailingBreak;

    int Units() const
    {
        int units = (leadingBreak ? 1 : 0) + (trailingBreak ? 1 : 0) + int(rows.size()) - 1;
        units *= LineBreakUnits;
        for (const QString& row : rows)
            units += int(row.size());
        return units;
    }
};

TranscriptModel::TranscriptModel(QTextDocument* document) : FDocument(document)
{
    // The transcript only grows at its end and is never edited: no undo history.
    FDocument->setUndoRedoEnabled(false);
}

bool TranscriptModel::EndsWithLineBreak() const
{
    return !FOpenRow;
}

QString TranscriptModel::Text() const
{
    QString text;
    for (QTextBlock b = FDocument->findBlockByNumber(FWaitingRows); b.isValid(); b = b.next()) {
        text += b.text();
        if (b.next().isValid())
            text += QLatin1String("\r\n");
    }
    return text;
}

void TranscriptModel::Clear()
{
    FDocument->clear();
    FRows.clear();
    FRecords.clear();
    FLength = 0;
    FOpenRow = false;
    FWaitingRows = 0;
}

void TranscriptModel::DropWaitingRows()
{
    if (FWaitingRows == 0)
        return;
    QTextCursor cursor(FDocument);
    // Inside an edit block the cursor does not lay its row out to remember its x position.
    cursor.beginEditBlock();
    cursor.setPosition(0);
    cursor.setPosition(FDocument->findBlockByNumber(FWaitingRows).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.endEditBlock();
    FWaitingRows = 0;
}

int TranscriptModel::MakeRoom(int units)
{
    const int need = FLength + units - Limit;
    if (need <= 0)
        return 0;
    int count = 0;
    for (int freed = 0; !FRows.empty() && freed < need; ++count) {
        freed += FRows.front();
        FLength -= FRows.front();
        FRows.pop_front();
        FRecords.pop_front();
    }
    FWaitingRows += count;
    // With every row gone, the pane is empty: a last row without its line break is closed.
    if (FRows.empty())
        FOpenRow = false;
    return count;
}

bool TranscriptModel::InsertLineBreak(Insertion& at)
{
    if (Limit - FLength < LineBreakUnits)
        return false;
    at.cursor.insertBlock(QTextBlockFormat(), at.format);
    FRows.back() += LineBreakUnits;
    FLength += LineBreakUnits;
    FOpenRow = false;
    return true;
}

bool TranscriptModel::InsertRow(Insertion& at, const QString& text)
{
    qsizetype fits = std::min<qsizetype>(text.size(), Limit - FLength);
    // A character is not cut in two at the limit.
    if (fits > 0 && fits < text.size() && text[fits - 1].isHighSurrogate())
        --fits;
    const QString taken = text.left(fits);
    at.cursor.insertText(taken, at.format);
    FRows.push_back(int(taken.size()));
    FRecords.push_back(FAppending);
    FLength += int(taken.size());
    FOpenRow = true;
    return taken.size() == text.size();
}

bool TranscriptModel::Insert(const Line& line)
{
    const size_t rowsBefore = FRows.size();
    Insertion at;
    at.format.setForeground(FColour);
    at.format.setFontPointSize(FFontSize);
    at.cursor = QTextCursor(FDocument);
    at.cursor.beginEditBlock();
    // A plain position: moving "to the end" would lay the last row out first.
    at.cursor.setPosition(FDocument->characterCount() - 1);
    // When the last block is a row waiting to be dropped (it had no line break), the line
    // starts a block of its own, which the waiting rows do not take with them.
    if (FDocument->blockCount() == FWaitingRows)
        at.cursor.insertBlock(QTextBlockFormat(), at.format);
    bool whole = !line.leadingBreak || InsertLineBreak(at);
    for (qsizetype i = 0; whole && i < line.rows.size(); ++i) {
        whole = InsertRow(at, line.rows[i]);
        if (whole && i + 1 < line.rows.size())
            whole = InsertLineBreak(at);
    }
    if (whole && line.trailingBreak)
        whole = InsertLineBreak(at);
    at.cursor.endEditBlock();
    // A row that this line opened and left empty (the limit, or a zero byte, cut it to nothing)
    // is no row: the text still ends with the line break in front of it, and the next line
    // starts there, without an empty row; on an empty pane, on the first row.
    if (FOpenRow && FRows.size() > rowsBefore && FRows.back() == 0) {
        FRows.pop_back();
        FRecords.pop_back();
        FOpenRow = false;
    }
    return whole;
}

int TranscriptModel::Append(const QByteArray& text, std::shared_ptr<LineRecord> record)
{
    FAppending = std::move(record);
    const auto done = qScopeGuard([this] { FAppending.reset(); });
    return Append(text);
}

const LineRecord* TranscriptModel::RecordOfBlock(int blockNumber) const
{
    const int row = blockNumber - FWaitingRows;
    if (row < 0 || row >= int(FRecords.size()))
        return nullptr;
    return FRecords[row].get();
}

const LineRecord* TranscriptModel::NewestReceived() const
{
    for (auto r = FRecords.rbegin(); r != FRecords.rend(); ++r)
        if (*r && (*r)->kind == LineRecord::Kind::Received)
            return r->get();
    return nullptr;
}

int TranscriptModel::RowsWithRecords() const
{
    return int(std::count_if(FRecords.begin(), FRecords.end(), [](const auto& r) { return r != nullptr; }));
}

int TranscriptModel::Records() const
{
    int count = 0;
    const LineRecord* last = nullptr;
    // The rows of one line stand together.
    for (const auto& r : FRecords) {
        if (r && r.get() != last)
            ++count;
        last = r.get();
    }
    return count;
}

int TranscriptModel::Append(const QByteArray& bytes)
{
    const bool cutAtZero = bytes.contains('\0');
    Line line{false, ShownRows(bytes), false};
    // The line is the text and a line break; after a failed append left the last row open,
    // it is a line break and the text, so the text still starts a row of its own. Making
    // room can empty the pane, which closes that row.
    auto frame = [&] {
        line.leadingBreak = FOpenRow;
        line.trailingBreak = !FOpenRow && !cutAtZero;
    };
    frame();
    // A line that not even an empty pane could hold costs the transcript nothing: no row goes
    // for it, and what fits of it goes into the room that is left.
    const Line alone{false, line.rows, !cutAtZero};
    const int dropped = alone.Units() <= Limit ? MakeRoom(line.Units()) : 0;
    frame();
    if (!Insert(line) || cutAtZero)
        throw EOutOfResources(windowtexts::InsertionError);
    return dropped;
}

// ---- the view --------------------------------------------------------------------------------

// The lines appended since the view was last up to date. The document takes each of them at
// once; its layout, the scroll bar and the repaint follow when the batch closes, once for all of
// them. An edit block held open defers the document's change signals, on which all of that
// hangs, and a view that does not paint meanwhile never shows a layout that lags behind the
// text. The batch closes when its time is up, when the user's input reaches the view (so that
// the caret, the hit tests of the mouse and the context menu find the lines where they are)
// or its scroll bar (so that the user's scrolling starts from the lines where they are), and
// when it is destroyed. Closing ends the edit block, lets the rows dropped meanwhile leave
// the document in a change of their own, puts the view back where the user had it (at the end
// while it follows the end), and paints.
class TRichEdit::Batch {
public:
    explicit Batch(TRichEdit& view) : FView(view), FEdit(view.document())
    {
        FEdit.beginEditBlock();
        FView.viewport()->setUpdatesEnabled(false);
        FTimer.start(BatchMilliseconds, &view);
    }
    ~Batch()
    {
        // Everything that moves the view from here on is the pane's own doing: whether it
        // follows the end stays as the user left it.
        ++FView.FPlacing;
        const auto placed = qScopeGuard([this] { --FView.FPlacing; });
        QScrollBar* bar = FView.verticalScrollBar();
        const int before = bar->value();
        FEdit.endEditBlock();
        // The scroll bar counts laid-out lines, and the rows waiting at the top were laid out
        // before the batch.
        int removedLines = 0;
        TranscriptModel& model = FView.FModel;
        for (QTextBlock b = FView.document()->begin(); b.isValid() && b.blockNumber() < model.WaitingRows(); b = b.next())
            removedLines += std::max(1, b.lineCount());
        model.DropWaitingRows();
        bar->setValue(FView.FFollowing ? bar->maximum() : before - removedLines);
        FView.viewport()->setUpdatesEnabled(true);
        // Painted now: a paint left to the event loop would be held back by a batch that opens
        // before it comes, and the lines of this one would wait for the next.
        FView.viewport()->repaint();
        emit FView.CaughtUp();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    bool TimeIsUp(const QTimerEvent* event) const { return event->timerId() == FTimer.timerId(); }

private:
    TRichEdit& FView;
    QTextCursor FEdit; // holds the document's edit block open
    QBasicTimer FTimer;
};

TRichEdit::TRichEdit(QWidget* parent) : QPlainTextEdit(parent), FModel(document())
{
    setReadOnly(true);
    setUndoRedoEnabled(false);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    setFocusPolicy(Qt::StrongFocus);
    // The user can place the caret and select, but not edit.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPalette p = palette();
    // The system's tool-tip background while blue and black read on it; a dark theme's does
    // not, and the light default takes its place. Own lines start in the window-text colour
    // where it reads on that background, else in black; the caret takes the same colour.
    QColor background = p.color(QPalette::ToolTipBase);
    if (ContrastRatio(ReceivedColour, background) < ReadableContrast ||
        ContrastRatio(AfterReceivedColour, background) < ReadableContrast)
        background = LightToolTipBase;
    const QColor text = ReadableOn(p.color(QPalette::WindowText), background);
    p.setColor(QPalette::Base, background);
    p.setColor(QPalette::Text, text);
    // A selection shows only while the pane has the focus. Without it the text control takes
    // the selection's colours from the inactive group, where no brush draws nothing: the
    // selected characters keep their own colour, and the selection itself stays.
    p.setBrush(QPalette::Inactive, QPalette::Highlight, Qt::NoBrush);
    p.setBrush(QPalette::Inactive, QPalette::HighlightedText, Qt::NoBrush);
    setPalette(p);
    FModel.SetInsertionColour(text);
    // Any move of the view that the pane does not make itself, nor its layout, is the user's
    // scrolling, and says whether the view follows the end from then on. The user's input
    // reaches the scroll bar only with no batch open: it closes the batch as input to the
    // view does. A change of the range takes a view that follows the end to the new end,
    // whenever it comes; the batch's close does that for the lines in it.
    QScrollBar* bar = verticalScrollBar();
    FScrolled = connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!FPlacing && !FBatch)
            FFollowing = value >= bar->maximum();
    });
    FRangeChanged = connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (FFollowing && !FBatch && bar->value() != maximum)
            PlaceView(maximum);
    });
    bar->installEventFilter(this);
    SetFontSize(int(FModel.FontSize()));
}

void TRichEdit::PlaceView(int value)
{
    ++FPlacing;
    const auto placed = qScopeGuard([this] { --FPlacing; });
    verticalScrollBar()->setValue(value);
}

template <class Relayout>
void TRichEdit::KeepFollowing(Relayout relayout)
{
    const bool following = FFollowing;
    {
        ++FPlacing;
        const auto placed = qScopeGuard([this] { --FPlacing; });
        relayout();
    }
    // The batch's close places the view for the lines in it.
    if (FBatch)
        return;
    QScrollBar* bar = verticalScrollBar();
    if (following)
        PlaceView(bar->maximum());
    else
        FFollowing = bar->value() >= bar->maximum();
}

void TRichEdit::resizeEvent(QResizeEvent* event)
{
    KeepFollowing([&] { QPlainTextEdit::resizeEvent(event); });
}

void TRichEdit::changeEvent(QEvent* event)
{
    KeepFollowing([&] { QPlainTextEdit::changeEvent(event); });
}

void TRichEdit::SetCursorInPlace(const QTextCursor& cursor)
{
    // Setting the cursor scrolls it into view, which is not the user's scrolling.
    ++FPlacing;
    const auto placed = qScopeGuard([this] { --FPlacing; });
    const int view = verticalScrollBar()->value();
    setTextCursor(cursor);
    verticalScrollBar()->setValue(view);
}

TRichEdit::~TRichEdit()
{
    Flush();
    // The scroll bar outlives this part of the pane, which must hear from it no more.
    verticalScrollBar()->removeEventFilter(this);
    disconnect(FScrolled);
    disconnect(FRangeChanged);
}

void TRichEdit::Append(const QByteArray& text)
{
    if (!FBatch)
        FBatch = std::make_unique<Batch>(*this);
    const auto caretToEnd = qScopeGuard([this] {
        // The insertion point ends at the end with nothing selected, whatever the user had
        // selected: a selection reaching the end would otherwise take in every new line. A
        // caret already at the end moves along with the text. The view stays where it was.
        const int end = document()->characterCount() - 1;
        if (textCursor().hasSelection() || textCursor().position() != end) {
            // A drag under way goes on from where it started once the pointer moves again.
            if (FDragging && FDragAnchor.isNull()) {
                FDragAnchor = QTextCursor(document());
                FDragAnchor.setPosition(textCursor().anchor());
            }
            QTextCursor caret(document());
            caret.setPosition(end);
            SetCursorInPlace(caret);
        }
    });
    FModel.Append(text, FAppendRecord);
    qCDebug(ShownLines).noquote() << QString::fromUtf8(text);
}

void TRichEdit::Append(const QByteArray& text, std::shared_ptr<LineRecord> record)
{
    const auto done = qScopeGuard([this] { FAppendRecord.reset(); });
    FAppendRecord = std::move(record);
    Append(text);
}

void TRichEdit::ResumeDrag(const QPoint& at)
{
    if (FDragAnchor.isNull())
        return;
    QTextCursor selection(document());
    selection.setPosition(FDragAnchor.position());
    selection.setPosition(cursorForPosition(at).position(), QTextCursor::KeepAnchor);
    FDragAnchor = QTextCursor();
    SetCursorInPlace(selection);
}

void TRichEdit::mousePressEvent(QMouseEvent* event)
{
    FDragAnchor = QTextCursor();
    QPlainTextEdit::mousePressEvent(event);
    // A press that selects leaves a bare caret, or with Shift the selection it extends; a
    // press inside a selection keeps it, for dragging the selected text elsewhere.
    FDragging = event->button() == Qt::LeftButton &&
                (!textCursor().hasSelection() || (event->modifiers() & Qt::ShiftModifier));
}

void TRichEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    FDragAnchor = QTextCursor();
    QPlainTextEdit::mouseDoubleClickEvent(event);
    FDragging = event->button() == Qt::LeftButton;
}

void TRichEdit::mouseMoveEvent(QMouseEvent* event)
{
    // The drag's selection runs from where it started to the pointer, also after an append.
    if (FDragging && (event->buttons() & Qt::LeftButton))
        ResumeDrag(event->position().toPoint());
    QPlainTextEdit::mouseMoveEvent(event);
}

void TRichEdit::mouseReleaseEvent(QMouseEvent* event)
{
    // The selection that the drag made is the one that the release leaves, and copies to the
    // selection clipboard where there is one.
    if (FDragging && event->button() == Qt::LeftButton) {
        ResumeDrag(event->position().toPoint());
        FDragging = false;
    }
    QPlainTextEdit::mouseReleaseEvent(event);
}

void TRichEdit::Flush()
{
    const bool dropped = FBatch && FModel.WaitingRows() > 0;
    FBatch.reset();
    if (dropped && !FUndelivered.empty())
        DescribeUndelivered();
}

void TRichEdit::PostEnded(const std::shared_ptr<LineRecord>& record, const QByteArray& text)
{
    if (!record)
        return;
    if (record->Undelivered()) {
        const QStringList rows = ShownRows(text);
        FUndelivered.push_back(Undelivered{record, rows.join(QLatin1Char(' ')).left(200)});
        DescribeUndelivered();
    }
    viewport()->update();
}

void TRichEdit::DescribeUndelivered()
{
    std::erase_if(FUndelivered, [](const Undelivered& u) { return u.record.expired(); });
    QString description;
    if (!FUndelivered.empty()) {
        const Undelivered& last = FUndelivered.back();
        const auto record = last.record.lock();
        const QString what = QString::fromUtf8(record->outcome == LineRecord::Outcome::NoReply
                                                   ? windowtexts::UndeliveredNoReply
                                                   : windowtexts::UndeliveredFailed);
        description = QString::fromUtf8(windowtexts::UndeliveredLines)
                          .arg(FUndelivered.size())
                          .arg(last.text, what);
    }
    if (accessibleDescription() != description)
        setAccessibleDescription(description);
}

const LineRecord* TRichEdit::RecordAt(const QPoint& at)
{
    // The lines where they are shown: a batch still open is laid out first.
    Flush();
    const QTextBlock block = cursorForPosition(at).block();
    if (!block.isValid())
        return nullptr;
    const QRectF shown = blockBoundingGeometry(block).translated(contentOffset());
    if (at.y() < shown.top() || at.y() >= shown.bottom())
        return nullptr;
    return FModel.RecordOfBlock(block.blockNumber());
}

void TRichEdit::paintEvent(QPaintEvent* event)
{
    QPlainTextEdit::paintEvent(event);
    if (FUndelivered.empty())
        return;
    // The mark stands in the document's margin, left of the text: the text, its colours and
    // where it wraps stay as they are.
    QPainter painter(viewport());
    const QPointF offset = contentOffset();
    const int bottom = viewport()->height();
    for (QTextBlock b = firstVisibleBlock(); b.isValid(); b = b.next()) {
        const QRectF shown = blockBoundingGeometry(b).translated(offset);
        if (shown.top() > bottom)
            break;
        const LineRecord* record = FModel.RecordOfBlock(b.blockNumber());
        if (record && record->Undelivered())
            painter.fillRect(QRectF(1, shown.top(), MarkWidth, shown.height()), MarkColour);
    }
}

void TRichEdit::timerEvent(QTimerEvent* event)
{
    if (FBatch && FBatch->TimeIsUp(event)) {
        Flush();
        return;
    }
    QPlainTextEdit::timerEvent(event);
}

namespace {

// The user's input that reads the view's layout: the keys (the caret moves by it, Shift+F10
// opens the menu at the caret), the mouse (hit tests), the context menu and the focus.
bool IsInput(const QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        return true;
    default:
        return false;
    }
}

} // namespace

bool TRichEdit::event(QEvent* event)
{
    if (FBatch && IsInput(event))
        Flush();
    return QPlainTextEdit::event(event);
}

bool TRichEdit::viewportEvent(QEvent* event)
{
    if (FBatch && IsInput(event))
        Flush();
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const LineRecord* record = RecordAt(help->pos());
        if (record)
            QToolTip::showText(help->globalPos(), LineToolTip(*record, QDateTime::currentDateTime()), viewport());
        else
            QToolTip::hideText();
        return true;
    }
    return QPlainTextEdit::viewportEvent(event);
}

bool TRichEdit::eventFilter(QObject* watched, QEvent* event)
{
    if (FBatch && watched == verticalScrollBar() && IsInput(event))
        Flush();
    return QPlainTextEdit::eventFilter(watched, event);
}

void TRichEdit::keyPressEvent(QKeyEvent* event)
{
    // Shift+F10 asks for the context menu as the context-menu key does; the platform turns
    // only that key into a context-menu event. The menu opens at the caret, or in the middle
    // of the pane when the caret is scrolled out of view.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        const QRect view = viewport()->rect();
        QPoint at = cursorRect().center();
        if (!view.contains(at))
            at = view.center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, viewport()->mapToGlobal(at), event->modifiers());
        QCoreApplication::sendEvent(viewport(), &menu);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TRichEdit::ClearText()
{
    Flush();
    FModel.Clear();
    if (!FUndelivered.empty()) {
        FUndelivered.clear();
        DescribeUndelivered();
    }
}

void TRichEdit::SetFontSize(int points)
{
    Flush();
    FModel.SetFontSize(points);
    QFont f = font();
    f.setPointSize(points);
    setFont(f);
}
