#include "frame.h"

#include <cassert>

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

// Digits in the given base from p to end, all of them, at least one.
std::optional<int> Digits(const char* p, const char* end, int base)
{
    if (p == end)
        return std::nullopt;
    int value = 0;
    for (; p != end; ++p) {
        const int d = HexDigit(*p);
        if (d < 0 || d >= base)
            return std::nullopt;
        value = value * base + d;
    }
    return value;
}

} // namespace

std::optional<int> ParseLengthField(const QByteArray& field)
{
    const char* p = field.constData();
    const qsizetype zero = field.indexOf('\0');
    const char* end = p + (zero < 0 ? field.size() : zero);

    while (p != end && *p == ' ')
        ++p;
    if (p == end)
        return std::nullopt;

    if (*p == '+' || *p == '-') {
        const bool negative = *p == '-';
        const auto value = Digits(p + 1, end, 10);
        if (!value)
            return std::nullopt;
        return negative ? -*value : *value;
    }
    if (*p == '$' || *p == 'x' || *p == 'X')
        return Digits(p + 1, end, 16);
    if (*p == '0' && end - p >= 2 && (p[1] == 'x' || p[1] == 'X'))
        return Digits(p + 2, end, 16);
    return Digits(p, end, 10);
}

} // namespace frame
