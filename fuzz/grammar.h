#pragma once
// A second reading of the length fields that the receiving side accepts, for the fuzz targets
// to hold the parser and the listener against. It is written as a grammar rather than as a
// parser: after the first zero byte is cut off,
//
//     " "* ( [+-][0-9]+ | [$xX][0-9A-Fa-f]+ | 0[xX][0-9A-Fa-f]+ | [0-9]+ )
//
// and nothing else. A field of that form is a number; every other field is malformed, and so
// is one whose number does not fit an int.

#include <QByteArray>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

namespace grammar {

// std::regex matches recursively, about one level per character: longer fields would only
// test the stack. Every form that matters (leading zeros, numbers past an int) is far shorter.
constexpr qsizetype LongestField = 512;

// nullopt when malformed. field is at most LongestField bytes long.
inline std::optional<int> LengthField(const QByteArray& field)
{
    static const std::regex form("^ *(?:([+-])([0-9]+)|[$xX]([0-9A-Fa-f]+)|0[xX]([0-9A-Fa-f]+)|([0-9]+))$");
    const qsizetype zero = field.indexOf('\0');
    const std::string text = (zero < 0 ? field : field.left(zero)).toStdString();
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return std::nullopt;

    bool negative = false;
    int base = 10;
    std::string digits;
    if (m[2].matched) {
        negative = m[1] == "-";
        digits = m[2];
    } else if (m[3].matched || m[4].matched) {
        base = 16;
        digits = m[3].matched ? m[3] : m[4];
    } else {
        digits = m[5];
    }
    // strtoull saturates and says so; the digits are known to be valid in base.
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE)
        return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(INT_MAX) + 1)
            return std::nullopt;
        return static_cast<int>(-static_cast<long long>(magnitude));
    }
    if (magnitude > static_cast<unsigned long long>(INT_MAX))
        return std::nullopt;
    return static_cast<int>(magnitude);
}

} // namespace grammar
