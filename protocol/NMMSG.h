#pragma once
// The message unit: the sender TNMMsg, which posts one message per connection, and the
// listener TNMMSGServ, which serves every connection on a worker of its own.

#include "platform/generalserver.h"
#include "platform/powersock.h"

#include <QByteArray>

// The message sender. Post resolves Host, connects to Port, writes one frame with FromName
// as the name, raises OnMessageSent, reads the 16-byte reply and disconnects.
class TNMMsg : public TPowersock {
public:
    explicit TNMMsg(TComponent* Owner);

    QByteArray FromName;
    // Milliseconds that the post waits for the whole reply before it gives the connection up
    // with ESockError "10060:Connection timed out"; 0: no limit. A listener that takes the
    // frame and never answers would otherwise keep the sender connected, and every later post
    // refused with "Already connected", for good. TimeOut does not limit this wait.
    int ReplyTimeOut = 30000;
    TNotifyEvent OnMessageSent;

    // Returns the reply, or the empty text when the listener closed without replying.
    QByteArray Post(const QByteArray& text);
};

// The message listener. Each connection copy's serve reads one frame, writes the reply, hands
// the name and the text to OnMSG on the user-interface thread and waits for the peer's close.
class TNMMSGServ : public TNMGeneralServer {
public:
    // Made by MakeListener<TNMMSGServ>(), which shuts it down before it goes.
    explicit TNMMSGServ(TComponent* Owner);

    // Raised on the user-interface thread after the reply, with the connection copy as Sender.
    // An error that the handler raises is dropped (quietly.h).
    TMSGEvent OnMSG;

protected:
    ~TNMMSGServ() override = default;
    std::shared_ptr<TNMGeneralServer> MakeConnectionCopy() override;
    void ServeConnection() override;

private:
    // A length field and the bytes it counts; EConvertError when the field is malformed.
    QByteArray ReadField();
};
