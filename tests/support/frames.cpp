#include "frames.h"

#include "frame.h"

QByteArray Frame(const QByteArray& name, const QByteArray& text)
{
    return frame::NamePiece(name) + frame::TextPiece(text);
}
