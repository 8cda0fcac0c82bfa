#pragma once
// The message unit: the sender TNMMsg, which posts one message per connection, and the
// listener TNMMSGServ, which serves every connection on a worker of its own.

#include "powersock.h"

#include <QByteArray>

// The message sender. Post resolves Host, connects to Port, writes one frame with FromName
// as the name, raises OnMessageSent, reads the 16-byte reply and disconnects.
class TNMMsg : public TPowersock {
public:
    explicit TNMMsg(TComponent* Owner);

    QByteArray FromName;
    TNotifyEvent OnMessageSent;

    // Returns the reply, or the empty text when the listener closed without replying.
    QByteArray Post(const QByteArray& text);
};
