#pragma once
// A session bus of the test's own (dbus-daemon), listening in a folder that the test gives.
// It starts on demand only the services found in the service folders it is given (none: it
// starts nothing, as a session without a notification server), with its own environment,
// which is what those services get. It ends with the object, and the services with it.
// Rules added with Refuse() stand in front of its policy until they are taken away, so that a
// test can have the bus turn down some calls for a while.

#include "daemon.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

class SessionBus {
public:
    // It listens on a socket of its own naming in folder, or where listen says (a D-Bus
    // listening address such as "unix:path=/run/user/1000/bus") when that is not empty.
    SessionBus(const QString& folder, const QStringList& serviceFolders, const QProcessEnvironment& environment,
               const QByteArray& listen = {});

    bool Started() const { return !FAddress.isEmpty(); }
    // The address for DBUS_SESSION_BUS_ADDRESS.
    const QByteArray& Address() const { return FAddress; }

    // From now on the bus refuses the calls that rule names, a <deny> rule's attributes (for
    // example send_interface="a.b" send_member="C"), as well as those refused already; with
    // an empty rule it refuses nothing again. True once the bus has its new rules.
    bool Refuse(const QByteArray& rule);

    // Writes into folder the description of a service that the bus starts on demand: the
    // program that owns name, started with command (its arguments separated by spaces).
    static bool WriteService(const QString& folder, const QString& name, const QString& command);

private:
    std::unique_ptr<Daemon> FDaemon;
    QByteArray FAddress;
    QString FRules;       // the folder of the rules in front of the policy
    QByteArray FRefused; // those rules
};
