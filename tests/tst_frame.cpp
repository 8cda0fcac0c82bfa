// The bytes of a frame and the length-field parser of the receiving side.

#include "frame.h"

#include <QTest>
#include <climits>

class tst_frame : public QObject {
    Q_OBJECT
private slots:
    void lengthField_data();
    void lengthField();
    void pieces();
    void reply();
    void parse_data();
    void parse();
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
    QCOMPARE(frame::NamePiece("") + frame::TextPiece("hi"), QByteArray("00000002hi"));
    // Lengths count bytes, not characters: "ñú" is four bytes in UTF-8.
    QCOMPARE(frame::NamePiece("\xc3\xb1\xc3\xba"), QByteArray("0004\xc3\xb1\xc3\xba"));
    const QByteArray longest(9999, 'a');
    QCOMPARE(frame::TextPiece(longest), "9999" + longest);
}

void tst_frame::reply()
{
    QCOMPARE(frame::Reply(), QByteArray("OK") + QByteArray(14, ' '));
    QCOMPARE(frame::Reply().size(), frame::ReplyBytes);
}

void tst_frame::parse_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("value");
    auto ok = [](const char* name, QByteArray f, int v) { QTest::newRow(name) << f << true << v; };
    auto bad = [](const char* name, QByteArray f) { QTest::newRow(name) << f << false << 0; };
    ok("0012", "0012", 12);
    ok("two spaces 12", "  12", 12);
    ok("+012", "+012", 12);
    ok("0x1F", "0x1F", 31);
    ok("0X1f", "0X1f", 31);
    ok("$00A", "$00A", 10);
    ok("x1F0", "x1F0", 496);
    ok("X1f0", "X1f0", 496);
    ok("0000", "0000", 0);
    ok("-001", "-001", -1);
    ok("-999", "-999", -999);
    ok("9999", "9999", 9999);
    ok("1 and three zero bytes", QByteArray("1\0\0\0", 4), 1);
    ok("12 then zero and junk", QByteArray("12\0z", 4), 12);
    ok("space then 7", "   7", 7);
    // Longer fields than the network gives (it reads four bytes) parse as soundly: a number
    // that does not fit an int is malformed.
    ok("INT_MAX", "2147483647", INT_MAX);
    ok("INT_MIN", "-2147483648", INT_MIN);
    ok("$7FFFFFFF", "$7FFFFFFF", INT_MAX);
    ok("many leading zeros", "000000000000000000012", 12);
    bad("INT_MAX + 1", "2147483648");
    bad("INT_MIN - 1", "-2147483649");
    bad("ten nines", "9999999999");
    bad("twenty digits", "12345678901234567890");
    bad("$FFFFFFFF", "$FFFFFFFF");
    bad("0x80000000", "0x80000000");
    bad("seventeen hex digits", "x1FFFFFFFFFFFFFFFF");
    bad("four spaces", "    ");
    bad("12 and two spaces", "12  ");
    bad("abcd", "abcd");
    bad("minus space 12", "- 12");
    bad("dollar and spaces", "$   ");
    bad("four zero bytes", QByteArray(4, '\0'));
    bad("sign alone", "+   ");
    bad("sign then prefix", "-$1F");
    bad("0x alone", "0x  ");
    bad("x alone", "x   ");
    bad("tab", "\t123");
    bad("hex digit in decimal", "00A1");
    bad("empty", "");
    bad("space inside", "1 23");
}

void tst_frame::parse()
{
    QFETCH(QByteArray, field);
    QFETCH(bool, valid);
    QFETCH(int, value);
    const std::optional<int> parsed = frame::ParseLengthField(field);
    QCOMPARE(parsed.has_value(), valid);
    if (valid)
        QCOMPARE(*parsed, value);
}

QTEST_APPLESS_MAIN(tst_frame)
#include "tst_frame.moc"
