/*
 * Puts the name's piece before the text's, the order FakePeer::ReadFrame reads.
 */
#include "tests/support/frames.h"

#include "protocol/frame.h"

QByteArray Frame(const QByteArray& name, const QByteArray& text)
{
    return frame::NamePiece(name) + frame::TextPiece(text);
}
