#pragma once
// The status texts that socket components report, with their levels. A text reaches a
// component's OnStatus only when its level is at most the component's ReportLevel.

#include <QByteArray>

enum class Status {
    Create,
    InitializingWinsock,
    Connecting,
    ResolveHost,
    TimerOn,
    TimerOff,
    TimerTriggered,
    Write,
    SendingBuffer,
    Read,            // "Read( " count " )": the one text with a count in it
    Disconnecting,
    RequestCloseSocket,
    Canceling,
    DataAvailable,
    LookingUpErrorMessage,
    Destroy,
    Listening,
    Accepting,
};

struct StatusEntry {
    const char* text;
    int level;
    const char* afterCount = ""; // what follows the count of a text that has one
};

const StatusEntry& StatusInfo(Status s);
// The text as it is reported: the entry's text, and for Read the count with what follows it.
QByteArray StatusText(Status s, const QByteArray& count = {});
