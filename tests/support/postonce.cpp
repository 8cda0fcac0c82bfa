/*
 * Sends one message through a TNMMsg made for the call and turns an ESockError into error text;
 * other exceptions reach the caller.
 */
#include "tests/support/postonce.h"

#include "protocol/NMMSG.h"
#include "system/exceptions.h"
#include "tests/support/programport.h"

PostOutcome PostOnce(const QByteArray& host, const QByteArray& fromName, const QByteArray& text, int port)
{
    TNMMsg sender(nullptr);
    sender.Host = host;
    sender.Port = port;
    sender.FromName = fromName;
    PostOutcome outcome;
    try {
        outcome.Reply = sender.Post(text);
        // Reached only when Post did not throw.
        outcome.Delivered = true;
    } catch (const ESockError& e) {
        outcome.Error = e.Message();
    }
    return outcome;
}
