#include "frame.h"

#include <cassert>
#include <limits>

namespace frame {

QByteArray Reply()
{
    return QByteArrayLiteral("OK              ");
}

QByteArray LengthField(qsizetype count)
{
    assert(count >= 0 && count <= MaxFieldBytes);
    return QByteArray::number(count).rightJustified(LengthFieldBytes, '0');
}

QByteArray UpToZero(const QByteArray& bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

QByteArray NotALengthField(const QByteArray& field)
{
    return "'" + field + "' is not a valid length field";
}

QByteArray NamePiece(const QByteArray& name)
{
    return LengthField(name.size()) + name;
}

QByteArray TextPiece(const QByteArray& text)
{
    return LengthField(text.size()) + text;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Digits in the given base from p to end, all of them, at least one, as a magnitude of at most
// limit. A number beyond it is malformed, as a failing integer conversion would be.
std::optional<unsigned> Digits(const char* p, const char* end, unsigned base, unsigned limit)
{
    if (p == end)
        return std::nullopt;
    unsigned value = 0;
    for (; p != end; ++p) {
        const int d = HexDigit(*p);
        if (d < 0 || unsigned(d) >= base || value > (limit - unsigned(d)) / base)
            return std::nullopt;
        value = value * base + unsigned(d);
    }
    return value;
}

constexpr unsigned IntMax = unsigned(std::numeric_limits<int>::max());

} // namespace

std::optional<int> ParseLengthField(const QByteArray& field)
{
    const QByteArray upToZero = UpToZero(field);
    const char* p = upToZero.constData();
    const char* end = p + upToZero.size();

    while (p != end && *p == ' ')
        ++p;
    if (p == end)
        return std::nullopt;

    if (*p == '+' || *p == '-') {
        const bool negative = *p == '-';
        // The int range reaches one further below zero than above it.
        const auto value = Digits(p + 1, end, 10, IntMax + negative);
        if (!value)
            return std::nullopt;
        return negative ? int(-static_cast<long long>(*value)) : int(*value);
    }
    const char* digits = p;
    unsigned base = 10;
    if (*p == '$' || *p == 'x' || *p == 'X') {
        digits = p + 1;
        base = 16;
    } else if (*p == '0' && end - p >= 2 && (p[1] == 'x' || p[1] == 'X')) {
        digits = p + 2;
        base = 16;
    }
    const auto value = Digits(digits, end, base, IntMax);
    if (!value)
        return std::nullopt;
    return int(*value);
}

} // namespace frame
