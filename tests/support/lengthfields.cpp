/*
 * Holds the table of length fields with the outcome expected of each: decimal and hexadecimal
 * forms, padding, signs, zero bytes and the limits of int. Two small helpers fill it, one taking
 * the expected value and one storing 0 for malformed fields.
 */
#include "tests/support/lengthfields.h"

#include <climits>

const QList<LengthFieldCase>& LengthFieldCases()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const QList<LengthFieldCase> cases = [] {
        QList<LengthFieldCase> c;
        auto ok = [&c](const char* name, const QByteArray& f, int v) { c.append({name, f, true, v}); };
        auto bad = [&c](const char* name, const QByteArray& f) { c.append({name, f, false, 0}); };
        ok("0012", "0012", 12);
        ok("two spaces 12", "  12", 12);
        ok("+012", "+012", 12);
        ok("0x1F", "0x1F", 31);
        ok("0X1f", "0X1f", 31);
        ok("$00A", "$00A", 10);
        // A bare x is a prefix too: 1 * 256 + 15 * 16 + 0 = 496.
        ok("x1F0", "x1F0", 496);
        ok("X1f0", "X1f0", 496);
        ok("0000", "0000", 0);
        ok("-001", "-001", -1);
        ok("-999", "-999", -999);
        ok("9999", "9999", 9999);
        // The size is given because a plain literal would end at its first zero byte.
        ok("1 and three zero bytes", QByteArray("1\0\0\0", 4), 1);
        ok("12 then zero and junk", QByteArray("12\0z", 4), 12);
        ok("space then 7", "   7", 7);
        // Longer fields than the network gives parse as soundly: a number that does not fit
        // an int is malformed.
        ok("INT_MAX", "2147483647", INT_MAX);
        ok("INT_MIN", "-2147483648", INT_MIN);
        ok("$7FFFFFFF", "$7FFFFFFF", INT_MAX);
        ok("many leading zeros", "000000000000000000012", 12);
        bad("INT_MAX + 1", "2147483648");
        bad("INT_MIN - 1", "-2147483649");
        bad("ten nines", "9999999999");
        bad("twenty digits", "12345678901234567890");
        // This is 4294967295, above INT_MAX; it must not wrap round to -1.
        bad("$FFFFFFFF", "$FFFFFFFF");
        bad("0x80000000", "0x80000000");
        bad("seventeen hex digits", "x1FFFFFFFFFFFFFFFF");
        bad("four spaces", "    ");
        // Spaces may lead a number but not follow it, while a zero byte may end it.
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
        return c;
    }();
    return cases;
}
