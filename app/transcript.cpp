#include "transcript.h"

#include "exceptions.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace {

constexpr const char* InsertionError = "RichEdit line insertion error";

// The rows of a text: carriage return and line feed pairs, and either of them alone, end a row.
QStringList Rows(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text.split(QLatin1Char('\n'));
}

// The pieces of one line as written: optional line break, rows separated by line breaks,
// optional line break.
struct Line {
    bool leadingBreak;
    QStringList rows;
    bool trailingBreak;

    int Units() const
    {
        int units = (leadingBreak ? 1 : 0) + (trailingBreak ? 1 : 0) + int(rows.size()) - 1;
        units *= TranscriptModel::LineBreakUnits;
        for (const QString& row : rows)
            units += int(row.size());
        return units;
    }
};

} // namespace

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
    for (QTextBlock b = FDocument->begin(); b.isValid(); b = b.next()) {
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
    FLength = 0;
    FOpenRow = false;
}

void TranscriptModel::DropOldestRows(int count)
{
    if (count <= 0)
        return;
    if (BeforeDrop)
        BeforeDrop(count);
    QTextCursor cursor(FDocument);
    cursor.setPosition(0);
    cursor.setPosition(FDocument->findBlockByNumber(count).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    for (int i = 0; i < count; ++i) {
        FLength -= FRows.front();
        FRows.pop_front();
    }
}

int TranscriptModel::Append(const QByteArray& bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    const bool cutAtZero = zero >= 0;
    // The line is the text and a line break; after a failed append left the last row open,
    // it is a line break and the text, so the text still starts a row of its own.
    auto plan = [&] {
        return Line{FOpenRow, Rows(QString::fromUtf8(cutAtZero ? bytes.left(zero) : bytes)),
                    !FOpenRow && !cutAtZero};
    };
    Line line = plan();

    // Make room by dropping the oldest whole rows; a line that not even an empty pane can
    // hold empties the pane and shows what fits of it.
    int dropped = 0;
    if (FLength + line.Units() > Limit) {
        const int need = FLength + line.Units() - Limit;
        int freed = 0;
        int count = 0;
        while (count < int(FRows.size()) && freed < need)
            freed += FRows[count++];
        if (count == int(FRows.size())) {
            dropped = count;
            if (BeforeDrop && count > 0)
                BeforeDrop(count);
            Clear();
            line = plan();
        } else {
            DropOldestRows(count);
            dropped = count;
        }
    }

    QTextCharFormat format;
    format.setForeground(FColour);
    format.setFontPointSize(FFontSize);
    QTextCursor cursor(FDocument);
    cursor.movePosition(QTextCursor::End);

    int budget = Limit - FLength;
    bool truncated = false;
    auto lineBreak = [&] {
        if (budget < LineBreakUnits) {
            truncated = true;
            return false;
        }
        cursor.insertBlock(QTextBlockFormat(), format);
        FRows.back() += LineBreakUnits;
        FLength += LineBreakUnits;
        budget -= LineBreakUnits;
        FOpenRow = false;
        return true;
    };
    auto row = [&](const QString& text) {
        const QString taken = text.left(budget);
        if (taken.size() < text.size())
            truncated = true;
        cursor.insertText(taken, format);
        FRows.push_back(int(taken.size()));
        FLength += int(taken.size());
        budget -= int(taken.size());
        FOpenRow = true;
        return !truncated;
    };

    bool ok = !line.leadingBreak || lineBreak();
    for (qsizetype i = 0; ok && i < line.rows.size(); ++i) {
        ok = row(line.rows[i]);
        if (ok && i + 1 < line.rows.size())
            ok = lineBreak();
    }
    if (ok && line.trailingBreak)
        lineBreak();

    if (truncated || cutAtZero)
        throw EOutOfResources(InsertionError);
    return dropped;
}

// ---- the view --------------------------------------------------------------------------------

TRichEdit::TRichEdit(QWidget* parent) : QTextEdit(parent), FModel(document())
{
    setReadOnly(true);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTabChangesFocus(true);
    setFocusPolicy(Qt::StrongFocus);
    // The user can place the caret and select, but not edit.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPalette p = palette();
    p.setColor(QPalette::Base, p.color(QPalette::ToolTipBase));
    setPalette(p);
    FModel.SetInsertionColour(p.color(QPalette::WindowText));
    SetFontSize(int(FModel.FontSize()));
}

void TRichEdit::Append(const QByteArray& text)
{
    QScrollBar* bar = verticalScrollBar();
    const bool atEnd = bar->value() >= bar->maximum();
    const int before = bar->value();
    qreal removed = 0;
    FModel.BeforeDrop = [&](int rows) {
        const QTextBlock first = document()->findBlockByNumber(rows);
        removed = first.isValid() ? document()->documentLayout()->blockBoundingRect(first).top()
                                  : document()->documentLayout()->documentSize().height();
    };
    auto scroll = [&] {
        FModel.BeforeDrop = nullptr;
        document()->documentLayout()->documentSize(); // lays the new text out
        if (atEnd)
            bar->setValue(bar->maximum());
        else
            bar->setValue(before - int(removed));
    };
    try {
        FModel.Append(text);
    } catch (...) {
        scroll();
        throw;
    }
    scroll();
}

void TRichEdit::ClearText()
{
    FModel.Clear();
}

void TRichEdit::SetFontSize(int points)
{
    FModel.SetFontSize(points);
    QFont f = font();
    f.setPointSize(points);
    setFont(f);
}
