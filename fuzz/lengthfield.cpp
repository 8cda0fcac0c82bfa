// The length-field parser of the receiving side against the grammar of grammar.h, on every
// input: the whole input taken as one field of any length, and each of its four-byte pieces,
// which is what the network gives the parser. They must agree on whether the field is
// malformed and, when it is not, on its number.

#include "fuzz/check.h"
#include "fuzz/grammar.h"
#include "protocol/frame.h"

#include <QByteArray>
#include <cstdint>
#include <optional>

namespace {

QByteArray Printable(const QByteArray& field)
{
    return field.left(80).toPercentEncoding(" +-$", "");
}

QByteArray Shown(const std::optional<int>& value)
{
    return value ? QByteArray::number(*value) : QByteArray("malformed");
}

void Compare(const QByteArray& field)
{
    const std::optional<int> expected = grammar::LengthField(field);
    const std::optional<int> parsed = frame::ParseLengthField(field);
    FUZZ_CHECK(parsed == expected, "field \"%s\" (%d bytes): parsed as %s, expected %s", Printable(field).constData(),
               int(field.size()), Shown(parsed).constData(), Shown(expected).constData());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > size_t(grammar::LongestField))
        return -1; // not kept in the corpus
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    Compare(input);
    for (qsizetype at = 0; at + frame::LengthFieldBytes <= input.size(); at += frame::LengthFieldBytes)
        Compare(input.mid(at, frame::LengthFieldBytes));
    return 0;
}
