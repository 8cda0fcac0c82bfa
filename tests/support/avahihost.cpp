/*
 * Runs an Avahi daemon in a given network namespace on a message bus of its own, and builds the
 * command lines that put other programs beside it. StartBus() must come before StartDaemon(),
 * which fails while the bus address is empty. The daemon and the test's programs both go through
 * Run(), whose shell script binds the same runtime folder for each, so they meet there. Whether
 * the daemon is up is read from the bus, by polling for its name, at start and at stop.
 */
#include "avahihost.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

namespace {

const QString AvahiService = QStringLiteral("org.freedesktop.Avahi");

// Binds the machine's runtime folder ($1) at /run/avahi-daemon, where the daemon and the
// programs that look up .local names through it expect it (on a tmpfs over /run when the
// machine has no such folder to bind over), gives the UTS namespace the host name $2 when one
// is given, and runs the rest. The mounts are private to the mount namespace made for it.
const char Script[] = "set -e\n"
                      "if [ ! -d /run/avahi-daemon ]; then mount -t tmpfs -o mode=0755 tmpfs /run; mkdir /run/avahi-daemon; fi\n"
                      "mount --bind \"$1\" /run/avahi-daemon\n"
                      "if [ -n \"$2\" ]; then hostname \"$2\"; fi\n"
                      "shift 2\n"
                      "exec \"$@\"\n";

QByteArray Configuration(const QByteArray& hostName)
{
    return "[server]\n"
           "host-name=" + hostName + "\n"
           "use-ipv4=yes\n"
           "use-ipv6=yes\n"
           "enable-dbus=yes\n"
           "[wide-area]\n"
           "enable-wide-area=no\n"
           "[publish]\n"
           "publish-hinfo=no\n"
           "publish-workstation=no\n";
}

// The address is part of the connection's name, so each bus has its own connection and repeated
// polls of one bus reuse it.
QDBusConnection Connection(const QByteArray& address)
{
    return QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("avahihost ") + QString::fromLatin1(address));
}

bool DaemonOnBus(const QByteArray& address)
{
    const QDBusConnection bus = Connection(address);
    // The connection is tested first because interface() is null on a bus that is not connected.
    return bus.isConnected() && bus.interface()->isServiceRegistered(AvahiService).value();
}

} // namespace

AvahiHost::AvahiHost(const QString& ip, const QString& ns, const QString& folder, const QByteArray& hostName)
    : FIp(ip), FNs(ns), FFolder(folder), FHostName(hostName)
{
}

AvahiHost::~AvahiHost()
{
    // The daemon ends first, while the bus it is connected to still runs.
    FDaemon.reset();
    FBus.reset();
}

QString AvahiHost::Missing()
{
    if (QStandardPaths::findExecutable(QStringLiteral("avahi-daemon"), {"/usr/sbin", "/sbin"}).isEmpty())
        return QStringLiteral("avahi-daemon is not installed (Debian package avahi-daemon)");
    if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
        return QStringLiteral("dbus-daemon is not installed (Debian package dbus)");
    return {};
}

bool AvahiHost::StartBus()
{
    const QString folder = FFolder + QStringLiteral("/bus");
    QDir().mkpath(folder);
    FBus = std::make_unique<SessionBus>(folder, QStringList(), QProcessEnvironment::systemEnvironment());
    return FBus->Started();
}

bool AvahiHost::Refuse(const QByteArray& rule)
{
    return FBus && FBus->Refuse(rule);
}

const QByteArray& AvahiHost::BusAddress() const
{
    // Static because a reference is returned, which must stay valid after the call when there is
    // no bus.
    static const QByteArray none;
    return FBus ? FBus->Address() : none;
}

QStringList AvahiHost::Run(const QStringList& command, const QByteArray& hostName) const
{
    QStringList arguments{QStringLiteral("netns"), QStringLiteral("exec"), FNs, QStringLiteral("unshare"),
                          QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private")};
    // Without a UTS namespace of its own, the script's hostname would rename the machine itself;
    // for an empty name the script skips that step.
    if (!hostName.isEmpty())
        arguments << QStringLiteral("--uts");
    // The second sh becomes $0, so the runtime folder is $1 and the host name $2, and shift 2
    // leaves just the command in $@. An empty host name is still passed as an empty argument;
    // without it the shift would swallow the command's first word.
    arguments << QStringLiteral("sh") << QStringLiteral("-c") << QString::fromLatin1(Script) << QStringLiteral("sh")
              << FFolder + QStringLiteral("/runtime") << QString::fromLatin1(hostName);
    return arguments + command;
}

QProcessEnvironment AvahiHost::Environment(QProcessEnvironment environment) const
{
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromLatin1(BusAddress()));
    return environment;
}

bool AvahiHost::StartDaemon()
{
    if (BusAddress().isEmpty())
        return false;
    const QString configuration = FFolder + QStringLiteral("/avahi-daemon.conf");
    QFile file(configuration);
    QDir().mkpath(FFolder + QStringLiteral("/runtime"));
    if (!file.open(QIODevice::WriteOnly) || file.write(Configuration(FHostName)) < 0)
        return false;
    // Closing writes out what QFile still buffers, before the daemon reads the file.
    file.close();
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("avahi-daemon"), {"/usr/sbin", "/sbin"});
    FDaemon = std::make_unique<Daemon>(
        FIp,
        Run({daemon, QStringLiteral("--file=") + configuration, QStringLiteral("--no-drop-root"),
             QStringLiteral("--no-chroot"), QStringLiteral("--no-rlimits"), QStringLiteral("--no-proc-title")}),
        Environment(), FFolder + QStringLiteral("/avahi-daemon.log"));
    // No argument holds {fd}, so Daemon did not wait for a ready line: a positive pid says only
    // that ip was spawned. The wait for the name on the bus tells the rest.
    if (FDaemon->Pid() <= 0)
        return false;
    return QTest::qWaitFor([this] { return DaemonOnBus(BusAddress()); }, Daemon::Bound);
}

void AvahiHost::StopDaemon()
{
    if (!FDaemon)
        return;
    FDaemon->Stop();
    FDaemon.reset();
    // Its name goes as it ends; a bus that still shows it after the bound is no concern here.
    [[maybe_unused]] const bool gone = QTest::qWaitFor([this] { return !DaemonOnBus(BusAddress()); }, Daemon::Bound);
}

QByteArray AvahiHost::Log() const
{
    // The log is appended to, so after a restart it holds the output of earlier runs too.
    QFile file(FFolder + QStringLiteral("/avahi-daemon.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
