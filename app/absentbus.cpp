#include "app/absentbus.h"

#include <QDBusConnection>
#include <QtGlobal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char AddressVariable[] = "DBUS_SESSION_BUS_ADDRESS";
// Fails at once, and never leads libdbus to another address: no folder below /dev/null.
constexpr char Nowhere[] = "unix:path=/dev/null/no-session-bus";

bool gActive = false;

} // namespace

bool SessionBusSet()
{
    // libdbus takes an empty address for none.
    if (!qEnvironmentVariableIsEmpty(AddressVariable))
        return true;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return false;
    // The checks libdbus makes before it takes the user's bus: the entry itself, not a link.
    struct stat entry {};
    return ::lstat((runtime + "/bus").constData(), &entry) == 0 && S_ISSOCK(entry.st_mode) &&
           entry.st_uid == ::getuid();
}

StayOffAbsentSessionBus::StayOffAbsentSessionBus()
{
    if (SessionBusSet())
        return;
    FWasSet = qEnvironmentVariableIsSet(AddressVariable);
    FSettled = false;
    gActive = true;
    qputenv(AddressVariable, Nowhere);
}

void StayOffAbsentSessionBus::Settle()
{
    if (FSettled)
        return;
    FSettled = true;
    // Kept by the toolkit as the process's session bus from now on, unconnected. The threads
    // that the toolkit runs by now (the X event reader, the bus connection's) read the
    // environment no more once this connection is made.
    QDBusConnection::sessionBus();
    if (FWasSet)
        qputenv(AddressVariable, QByteArray(""));
    else
        qunsetenv(AddressVariable);
}

bool StayOffAbsentSessionBus::Active()
{
    return gActive;
}
