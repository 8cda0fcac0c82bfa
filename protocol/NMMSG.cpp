#include "NMMSG.h"

#include "exceptions.h"
#include "frame.h"

namespace {

// A sender never writes a zero byte: a name or text ends at its first one, and its length
// field counts what is written.
QByteArray UpToZero(const QByteArray& bytes)
{
    const qsizetype zero = bytes.indexOf('\0');
    return zero < 0 ? bytes : bytes.left(zero);
}

} // namespace

// ---- TNMMsg ----------------------------------------------------------------------------------

TNMMsg::TNMMsg(TComponent* Owner) : TPowersock(Owner)
{
    Port = 6711;
}

QByteArray TNMMsg::Post(const QByteArray& text)
{
    const QByteArray name = UpToZero(FromName);
    const QByteArray body = UpToZero(text);
    // Four digits cannot count more: refuse before anything goes on the wire.
    if (name.size() > frame::MaxFieldBytes || body.size() > frame::MaxFieldBytes)
        throw ESockError("Message too long");

    Connect();
    QByteArray reply;
    std::exception_ptr failure;
    try {
        Write(frame::NamePiece(name));
        Write(frame::TextPiece(body));
        if (OnMessageSent)
            OnMessageSent(this);
        reply = ReadExact(frame::ReplyBytes);
    } catch (...) {
        failure = std::current_exception();
    }
    Disconnect();
    if (failure)
        std::rethrow_exception(failure);
    return reply;
}
