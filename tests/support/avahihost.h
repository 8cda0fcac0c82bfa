#pragma once
// A machine of the test's own for multicast DNS service discovery: in a network namespace that
// the test made (namespacepair.h), a message bus of its own that serves as the machine's system
// bus, and an Avahi daemon (avahi-daemon, run as root without a chroot) with a configuration
// and a host name of its own, on that bus. The daemon's runtime folder (/run/avahi-daemon,
// where its pid file and its socket live) is a folder of the test's, bound there in a mount
// namespace of the daemon's own, so that several daemons run on one machine and none of them
// is the machine's; programs run with Run() see the same folder there, and the same bus as
// their system bus. The machine's own bus and daemon are never used.
//
//     AvahiHost a(pair.Ip(), pair.Server(), folder.path(), "pca");
//     if (!a.StartBus() || !a.StartDaemon()) QSKIP(...);
//     program.start(pair.Ip(), a.Run({"/path/to/program"}));

#include "daemon.h"
#include "sessionbus.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <memory>

class AvahiHost {
public:
    // Makes nothing yet; folder is the machine's (written into, and kept by the caller).
    AvahiHost(const QString& ip, const QString& ns, const QString& folder, const QByteArray& hostName);
    ~AvahiHost();
    AvahiHost(const AvahiHost&) = delete;
    AvahiHost& operator=(const AvahiHost&) = delete;

    // Whether avahi-daemon is installed; the reason when not.
    static QString Missing();

    bool StartBus();
    // Starts the daemon and waits until it owns its name on the bus (within Daemon::Bound).
    bool StartDaemon();
    // Ends it (SIGTERM: its services go with a goodbye) and waits until its name has gone.
    void StopDaemon();
    bool DaemonRunning() const { return FDaemon && FDaemon->Pid() > 0; }

    // The machine's bus refuses the calls that rule names from now on (SessionBus::Refuse).
    bool Refuse(const QByteArray& rule);

    // The bus's address, for DBUS_SYSTEM_BUS_ADDRESS.
    const QByteArray& BusAddress() const;
    // The arguments for ip that run command in the machine: its network namespace, and a mount
    // namespace of its own in which the daemon's runtime folder is the machine's. With
    // hostName, in a UTS namespace of its own too, with that host name.
    QStringList Run(const QStringList& command, const QByteArray& hostName = {}) const;
    // The environment for such a program: the given one with the machine's bus as the system bus.
    QProcessEnvironment Environment(QProcessEnvironment environment = QProcessEnvironment::systemEnvironment()) const;
    // What the daemon wrote.
    QByteArray Log() const;

private:
    QString FIp, FNs, FFolder;
    QByteArray FHostName;
    std::unique_ptr<SessionBus> FBus;
    std::unique_ptr<Daemon> FDaemon;
};
