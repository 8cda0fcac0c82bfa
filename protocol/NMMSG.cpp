#include "NMMSG.h"

#include "exceptions.h"
#include "frame.h"
#include "quietly.h"

// ---- TNMMsg ----------------------------------------------------------------------------------

TNMMsg::TNMMsg(TComponent* Owner) : TPowersock(Owner)
{
    Port = frame::MessagePort;
}

QByteArray TNMMsg::Post(const QByteArray& text)
{
    // A sender never writes a zero byte: a name or text ends at its first one, and its length
    // field counts what is written. This is the one cut on the way out.
    const QByteArray name = frame::UpToZero(FromName);
    const QByteArray body = frame::UpToZero(text);
    // Four digits cannot count more: refuse before anything goes on the wire.
    if (name.size() > frame::MaxFieldBytes || body.size() > frame::MaxFieldBytes)
        throw ESockError(frame::MessageTooLong);

    Connect();
    QByteArray reply;
    std::exception_ptr failure;
    try {
        Write(frame::NamePiece(name));
        Write(frame::TextPiece(body));
        if (OnMessageSent)
            OnMessageSent(this);
        reply = ReadExact(frame::ReplyBytes, ReplyTimeOut);
    } catch (...) {
        failure = std::current_exception();
    }
    Disconnect();
    if (failure)
        std::rethrow_exception(failure);
    return reply;
}

// ---- TNMMSGServ ------------------------------------------------------------------------------

TNMMSGServ::TNMMSGServ(TComponent* Owner) : TNMGeneralServer(Owner)
{
    Port = frame::MessagePort;
}

std::shared_ptr<TNMGeneralServer> TNMMSGServ::MakeConnectionCopy()
{
    return NewConnectionCopy<TNMMSGServ>();
}

QByteArray TNMMSGServ::ReadField()
{
    // A field cut short by the peer's close reads as empty, which is malformed.
    const QByteArray field = ReadExact(frame::LengthFieldBytes);
    const std::optional<int> count = frame::ParseLengthField(field);
    if (!count)
        throw EConvertError(frame::NotALengthField(field));
    // 0 or less is an empty field: nothing follows it.
    return *count > 0 ? ReadExact(*count) : QByteArray();
}

void TNMMSGServ::ServeConnection()
{
    const QByteArray sFrom = ReadField();
    const QByteArray sMsg = ReadField();
    // The reply goes out first: the sender's post completes however long the window takes.
    Write(frame::Reply());
    RaiseOnUiThread([sFrom, sMsg](TNMGeneralServer& listener, TNMGeneralServer& copy) {
        auto& server = static_cast<TNMMSGServ&>(listener);
        // The reply has been written; a failing handler changes nothing for the peer.
        if (server.OnMSG)
            Quietly("OnMSG", copy.PeerAddress(), [&] { server.OnMSG(&copy, sFrom, sMsg); });
    });
    // One frame per connection: what the peer sends after it is dropped unseen.
    WaitForClose();
}
