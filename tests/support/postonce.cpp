#include "postonce.h"

#include "NMMSG.h"
#include "exceptions.h"

PostOutcome PostOnce(const QByteArray& host, const QByteArray& fromName, const QByteArray& text, int port)
{
    TNMMsg sender(nullptr);
    sender.Host = host;
    sender.Port = port;
    sender.FromName = fromName;
    PostOutcome outcome;
    try {
        outcome.Reply = sender.Post(text);
        outcome.Delivered = true;
    } catch (const ESockError& e) {
        outcome.Error = e.Message();
    }
    return outcome;
}
