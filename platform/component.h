#pragma once
// The base of the program's non-visual components, and the event types they raise.
// Events are plain function objects assigned by the owner; a component raises one only when
// it is assigned, with the component itself first as Sender.

#include <QByteArray>
#include <functional>

class TComponent {
public:
    virtual ~TComponent() = default;
};

using TNotifyEvent = std::function<void(TComponent* Sender)>;
using TOnStatus = std::function<void(TComponent* Sender, const QByteArray& Status)>;
using THandlerEvent = std::function<void(bool& Handled)>;
using TOnHostResolved = std::function<void(TComponent* Sender)>;
using TMSGEvent = std::function<void(TComponent* Sender, const QByteArray& sFrom, const QByteArray& sMsg)>;
