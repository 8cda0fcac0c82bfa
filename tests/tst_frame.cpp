// The bytes of a frame, the length-field parser of the receiving side, and the frame's failures.

#include "frame.h"
#include "lengthfields.h"

#include <QTest>

// Checks the wire format from both ends: the building functions against literal bytes, and the
// parser against a table of cases from a header. A name or text piece is a four-digit decimal byte
// count followed by that many bytes, and a name piece followed by a text piece makes a message.
// The failure texts are compared word for word.
class tst_frame : public QObject {
    Q_OBJECT
private slots:
    void lengthField_data();
    void lengthField();
    void pieces();
    void reply();
    void parse_data();
    void parse();
    void failures_data();
    void failures();
};

void tst_frame::lengthField_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("0") << 0 << QByteArray("0000");
    QTest::newRow("5") << 5 << QByteArray("0005");
    QTest::newRow("123") << 123 << QByteArray("0123");
    QTest::newRow("9999") << 9999 << QByteArray("9999");
}

void tst_frame::lengthField()
{
    QFETCH(int, count);
    QFETCH(QByteArray, field);
    QCOMPARE(frame::LengthField(count), field);
}

void tst_frame::pieces()
{
    QCOMPARE(frame::NamePiece("alice") + frame::TextPiece("hi"), QByteArray("0005alice0002hi"));
    // An empty name still sends its field, so the text's length is found right after 0000.
    QCOMPARE(frame::NamePiece("") + frame::TextPiece("hi"), QByteArray("00000002hi"));
    // Lengths count bytes, not characters: "ñú" is four bytes in UTF-8.
    QCOMPARE(frame::NamePiece("\xc3\xb1\xc3\xba"), QByteArray("0004\xc3\xb1\xc3\xba"));
    const QByteArray longest(9999, 'a');
    // 9999 is the largest count that four digits can hold.
    QCOMPARE(frame::TextPiece(longest), "9999" + longest);
}

void tst_frame::reply()
{
    // Two letters and 14 blanks make 16 bytes; the next check ties ReplyBytes to that size.
    QCOMPARE(frame::Reply(), QByteArray("OK") + QByteArray(14, ' '));
    QCOMPARE(frame::Reply().size(), frame::ReplyBytes);
}

void tst_frame::parse_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    // Invalid cases carry a value too, but it is not compared.
    for (const LengthFieldCase& c : LengthFieldCases())
        QTest::newRow(c.name) << c.field << c.valid << c.value;
}

void tst_frame::parse()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const std::optional<int> parsed = frame::ParseLengthField(field);
    QCOMPARE(parsed.has_value(), valid);
    // A wrong has_value has already ended the test above, so the optional is read only when it
    // holds a number.
    if (valid)
        QCOMPARE(*parsed, value);
}

void tst_frame::failures_data()
{
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("MessageTooLong") << QByteArray(frame::MessageTooLong) << QByteArray("Message too long");
    // The apostrophes mark where the field begins and ends, which keeps even an empty one visible
    // in the message.
    QTest::newRow("a field of letters") << frame::NotALengthField("abcd")
                                        << QByteArray("'abcd' is not a valid length field");
    // A field cut short by the peer's close reads as empty.
    QTest::newRow("an empty field") << frame::NotALengthField("") << QByteArray("'' is not a valid length field");
}

void tst_frame::failures()
{
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, text);
    QCOMPARE(entry, text);
}

QTEST_APPLESS_MAIN(tst_frame)
#include "tst_frame.moc"
