#pragma once
// The bytes of one message on the wire. A frame is the name's length field, the name, the
// text's length field and the text; the reply is "OK" and 14 spaces. There is nothing else:
// no header, separator or terminator.

#include <QByteArray>
#include <optional>

namespace frame {

// The TCP port that senders connect to and listeners listen on, unless their Port says another.
constexpr int MessagePort = 6711;

// The largest count that a four-character length field can hold.
constexpr int MaxFieldBytes = 9999;
constexpr int LengthFieldBytes = 4;
constexpr int ReplyBytes = 16;

// "OK" followed by 14 spaces.
QByteArray Reply();

// The bytes before the first zero byte; all of them when there is none. A name, a text and a
// length field each end at their first zero byte: what a sender writes, what a listener
// reads as a number and what the window shows.
QByteArray UpToZero(const QByteArray& bytes);

// The count as four decimal digits with leading zeros, as "%.4d" writes it.
// count must lie in 0..MaxFieldBytes.
QByteArray LengthField(qsizetype count);

// The two pieces that a sender writes, in this order: the name's field with the name, then
// the text's field with the text. Both must be at most MaxFieldBytes long.
QByteArray NamePiece(const QByteArray& name);
QByteArray TextPiece(const QByteArray& text);

// A length field as the receiving side reads it: the four bytes taken as a signed integer
// (a zero byte ends the field; leading spaces are skipped; decimal with an optional sign, or
// hexadecimal after "$", "x", "X", "0x" or "0X"; nothing may follow the digits).
// nullopt when the field is malformed, a number that does not fit an int included (the
// network gives four bytes, but the parser takes any). A result of 0 or less means an empty
// field.
std::optional<int> ParseLengthField(const QByteArray& field);

// The frame's failures. A name or a text longer than MaxFieldBytes, refused by the sender before
// anything goes on the wire:
inline constexpr char MessageTooLong[] = "Message too long";
// A length field that ParseLengthField does not take, quoted as it was read:
// "'" field "' is not a valid length field".
QByteArray NotALengthField(const QByteArray& field);

} // namespace frame
