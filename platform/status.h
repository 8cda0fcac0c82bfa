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
    Read,            // "Read( " count " )"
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
};

const StatusEntry& StatusInfo(Status s);
