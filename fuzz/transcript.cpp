// The transcript pane's append, fed a sequence of lines, against a model of the text it must
// hold. The input is
//
//     byte 0          the separator: the rest is split at every byte of this value
//     each piece      one step: its first byte says what to do with the others
//                       0x00 to 0x7F  append them as one line
//                       0x80 to 0xFE  append them repeated (b - 0x7F) * 64 times: long lines
//                       0xFF          clear the pane (the rest of the piece is unused)
//                     and after an append whose first byte is odd, the rows that appends
//                     dropped leave the document, as at the end of the view's batch
//
// so lines can hold any byte but the separator: zero bytes, CR and LF, UTF-8, invalid bytes.
//
// The model holds the pane as rows, each with its line break ("\r\n", two units of the limit)
// or, the last one only, without. A line is the text up to its first zero byte, decoded from
// UTF-8, with CR LF, CR, LF and the two Unicode separators breaking it into rows. Each append
// adds one line break: in front of the text when a failed append left the last row without
// one, so that the text still starts a row of its own; behind it otherwise, unless a zero byte
// cut the text short. When the line would pass the limit and an empty pane could hold it, the
// oldest whole rows go, as few as make room (all of them, if need be). A line that not even an
// empty pane could hold drops no row: what fits of it goes into the room that is left. A row
// that a line opened and left empty (cut to nothing by the limit or by a zero byte) is no row. The append fails with EOutOfResources "RichEdit
// line insertion error" when the text had a zero byte or did not fit whole. After every step
// the pane must hold the model's text below the rows still waiting to leave, and, checked on
// the pane alone: it is within the limit, its count of units is its text's length, and a line
// that went in whole stands whole at the end, on a row of its own.

#include "app/transcript.h"
#include "fuzz/check.h"
#include "system/exceptions.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>
#include <cstdint>

namespace {

constexpr int Limit = TranscriptModel::Limit;
const QString LineBreak = QStringLiteral("\r\n");
constexpr size_t LongestInput = 4096;
// The bytes an input may append in all, past which its steps are not run: a few times the
// limit tells all there is to tell, and keeps an input to milliseconds.
constexpr qsizetype MaxAppendedBytes = 256 * 1024;

struct Row {
    QString text;
    bool lineBreak;
    qsizetype Units() const { return text.size() + (lineBreak ? LineBreak.size() : 0); }
};

// The pane as rows; only the last one may lack its line break, and only after a failed append.
struct Model {
    QList<Row> rows;

    bool OpenRow() const { return !rows.isEmpty() && !rows.back().lineBreak; }
    qsizetype Units() const
    {
        qsizetype units = 0;
        for (const Row& row : rows)
            units += row.Units();
        return units;
    }
    QString Text() const
    {
        QString text;
        text.reserve(Units());
        for (const Row& row : rows) {
            text += row.text;
            if (row.lineBreak)
                text += LineBreak;
        }
        return text;
    }
};

// The rows of a line's text, which breaks at CR LF, CR, LF, U+2028 and U+2029. U+FDD0 and
// U+FDD1, which are no characters, show as the replacement character.
QStringList Rows(QString text)
{
    static const QRegularExpression lineBreak(QStringLiteral(R"(\r\n|[\r\n\x{2028}\x{2029}])"));
    static const QRegularExpression noCharacter(QStringLiteral(R"([\x{FDD0}\x{FDD1}])"));
    text.replace(noCharacter, QString(QChar::ReplacementCharacter));
    return text.split(lineBreak);
}

struct Outcome {
    bool fails = false;
    bool whole = false; // the line went in whole
    QString line;       // the line as it is to stand at the end of the pane when it goes in whole
    bool leadingBreak = false;
};

Outcome Append(Model& model, const QByteArray& bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    const bool cut = zero >= 0;
    const QStringList parts = Rows(QString::fromUtf8(cut ? bytes.left(zero) : bytes));

    Outcome o;
    auto plan = [&] {
        o.leadingBreak = model.OpenRow();
        const bool trailingBreak = !o.leadingBreak && !cut;
        o.line = (o.leadingBreak ? LineBreak : QString()) + parts.join(LineBreak) + (trailingBreak ? LineBreak : QString());
        return trailingBreak;
    };
    bool trailingBreak = plan();

    // Room: the oldest whole rows go, as few as will do; if it takes them all, the pane
    // starts empty. Not for a line longer than the whole pane: it keeps every row.
    const qsizetype alone = parts.join(LineBreak).size() + (cut ? 0 : LineBreak.size());
    if (alone <= Limit && model.Units() + o.line.size() > Limit) {
        const qsizetype need = model.Units() + o.line.size() - Limit;
        qsizetype freed = 0;
        qsizetype count = 0;
        while (count < model.rows.size() && freed < need)
            freed += model.rows[count++].Units();
        if (count == model.rows.size()) {
            model.rows.clear();
            trailingBreak = plan();
        } else {
            model.rows.remove(0, count);
        }
    }

    // In it goes, as far as it fits; a line break does not go in halves.
    const qsizetype rowsBefore = model.rows.size();
    qsizetype budget = Limit - model.Units();
    bool truncated = false;
    auto lineBreak = [&] {
        if (budget < LineBreak.size())
            return !(truncated = true);
        model.rows.back().lineBreak = true;
        budget -= LineBreak.size();
        return true;
    };
    bool ok = !o.leadingBreak || lineBreak();
    for (qsizetype i = 0; ok && i < parts.size(); ++i) {
        // No character is cut in two at the limit.
        qsizetype fits = std::min(parts[i].size(), budget);
        if (fits > 0 && fits < parts[i].size() && parts[i][fits - 1].isHighSurrogate())
            --fits;
        const QString taken = parts[i].left(fits);
        model.rows.push_back({taken, false});
        budget -= taken.size();
        truncated = taken.size() < parts[i].size();
        ok = !truncated && (i + 1 == parts.size() || lineBreak());
    }
    if (ok && trailingBreak)
        lineBreak();
    if (model.rows.size() > rowsBefore && model.rows.back().text.isEmpty() && !model.rows.back().lineBreak)
        model.rows.removeLast();
    o.whole = !truncated;
    o.fails = cut || truncated;
    return o;
}

QByteArray Shown(const QString& text)
{
    const QString cut = text.size() > 160 ? text.left(60) + QStringLiteral("...") + text.right(60) : text;
    return cut.toUtf8().toPercentEncoding(" ", "");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_transcript";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv); // for the fonts of the document; never destroyed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > LongestInput)
        return -1; // not kept in the corpus
    if (size == 0)
        return 0;
    const char separator = char(data[0]);
    const QList<QByteArray> pieces =
        QByteArray(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1)).split(separator);

    QTextDocument document;
    TranscriptModel pane(&document);
    Model model;
    qsizetype appended = 0;
    int step = 0;
    for (const QByteArray& piece : pieces) {
        ++step;
        const uint8_t op = piece.isEmpty() ? 0 : uint8_t(piece.at(0));
        if (op == 0xFF) {
            pane.Clear();
            model = Model();
            continue;
        }
        QByteArray bytes = piece.mid(1);
        if (op >= 0x80)
            bytes = bytes.repeated((op - 0x7F) * 64);
        appended += bytes.size();
        if (appended > MaxAppendedBytes)
            break;

        const Outcome expected = Append(model, bytes);
        bool failed = false;
        try {
            pane.Append(bytes);
        } catch (const EOutOfResources& e) {
            FUZZ_CHECK(e.Message() == "RichEdit line insertion error", "step %d: failed with \"%s\"", step,
                       e.Message().constData());
            failed = true;
        }

        if (op & 1)
            pane.DropWaitingRows();

        // What must hold of the pane whatever the model says. Its text is taken from the
        // document in one piece (the pane's own Text() walks it block by block, which is dear
        // at every step), below the rows waiting to leave: blocks are separated by U+2029 there.
        const int waiting = document.findBlockByNumber(pane.WaitingRows()).position();
        FUZZ_CHECK(waiting >= 0, "step %d: %d rows waiting, the document has %d blocks", step, pane.WaitingRows(),
                   document.blockCount());
        const QString text = document.toRawText().mid(waiting).replace(QChar::ParagraphSeparator, LineBreak);
        FUZZ_CHECK(pane.Length() <= Limit && text.size() <= Limit, "step %d: %d units (%d in the text), past the limit",
                   step, pane.Length(), int(text.size()));
        FUZZ_CHECK(pane.Length() == text.size(), "step %d: the pane counts %d units, its text has %d: \"%s\"", step,
                   pane.Length(), int(text.size()), Shown(text).constData());
        FUZZ_CHECK(failed == expected.fails, "step %d: the append %s, expected to %s, for \"%s\"", step,
                   failed ? "failed" : "succeeded", expected.fails ? "fail" : "succeed", Shown(expected.line).constData());
        if (expected.whole) {
            // The newest line is there whole, on a row of its own.
            FUZZ_CHECK(text.endsWith(expected.line), "step %d: the pane does not end with the line \"%s\": \"%s\"", step,
                       Shown(expected.line).constData(), Shown(text).constData());
            const qsizetype start = text.size() - expected.line.size() + (expected.leadingBreak ? LineBreak.size() : 0);
            FUZZ_CHECK(start == 0 || text.mid(start - 2, 2) == LineBreak, "step %d: the line does not start a row: \"%s\"",
                       step, Shown(text).constData());
        }
        FUZZ_CHECK(text == model.Text(), "step %d: the pane holds \"%s\", expected \"%s\"", step, Shown(text).constData(),
                   Shown(model.Text()).constData());
        FUZZ_CHECK(pane.EndsWithLineBreak() == !model.OpenRow(), "step %d: the pane %s with a line break", step,
                   pane.EndsWithLineBreak() ? "ends" : "does not end");
    }
    FUZZ_CHECK(pane.Text() == model.Text(), "the pane's Text() is \"%s\", expected \"%s\"", Shown(pane.Text()).constData(),
               Shown(model.Text()).constData());
    return 0;
}
