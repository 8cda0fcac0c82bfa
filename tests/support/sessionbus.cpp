/*
 * Writes a configuration for dbus-daemon, starts it and keeps the address it prints, whose
 * presence is what counts as started. The configuration allows everything and includes a rules
 * folder, which is how the policy can change while the bus runs. Refuse() rewrites one file in
 * that folder and then asks the bus over a connection of its own to reload, so it needs a started
 * bus. WriteService() needs no bus and only writes a description file.
 */
#include "sessionbus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>

namespace {

// What a session bus needs: where it listens, local authentication, the services it
// may start, a policy that lets every client talk to every other, and the rules in the folder
// rules, read after that policy.
QByteArray Configuration(const QByteArray& listen, const QStringList& serviceFolders, const QString& rules)
{
    QByteArray text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig>\n"
                      "  <type>session</type>\n"
                      "  <listen>" + listen + "</listen>\n"
                      "  <auth>EXTERNAL</auth>\n";
    for (const QString& services : serviceFolders)
        text += "  <servicedir>" + QFile::encodeName(services) + "</servicedir>\n";
    text += "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "  <includedir>" + QFile::encodeName(rules) + "</includedir>\n"
            "</busconfig>\n";
    return text;
}

} // namespace

SessionBus::SessionBus(const QString& folder, const QStringList& serviceFolders, const QProcessEnvironment& environment,
                       const QByteArray& listen)
{
    const QString configuration = folder + QStringLiteral("/bus.conf");
    QFile file(configuration);
    // With unix:dir the daemon picks a socket name in the folder itself, so the real address is
    // known only from what it prints.
    const QByteArray where = listen.isEmpty() ? "unix:dir=" + QFile::encodeName(folder) : listen;
    FRules = folder + QStringLiteral("/rules.d");
    if (!QDir().mkpath(FRules) || !file.open(QIODevice::WriteOnly) ||
        file.write(Configuration(where, serviceFolders, FRules)) < 0)
        return;
    // Closing flushes the text, which the daemon reads as soon as it starts.
    file.close();
    FDaemon = std::make_unique<Daemon>(
        QStringLiteral("dbus-daemon"),
        QStringList{QStringLiteral("--nofork"), QStringLiteral("--config-file=") + configuration,
                    QStringLiteral("--print-address={fd}")},
        environment, folder + QStringLiteral("/bus.log"));
    // When the daemon did not start, FAddress stays empty and Started() is false.
    if (FDaemon->Started())
        FAddress = FDaemon->ReadyLine().trimmed();
}

bool SessionBus::Refuse(const QByteArray& rule)
{
    if (!Started())
        return false;
    // Rules add up: refusing send_member="A" and then send_member="B" leaves two deny lines. An
    // empty rule clears them all, and the file is then written with an empty policy.
    FRefused = rule.isEmpty() ? QByteArray() : FRefused + "    <deny " + rule + "/>\n";
    // The bus reads only files ending in .conf from an included folder.
    QFile file(FRules + QStringLiteral("/refused.conf"));
    // Mandatory rules are applied after the default ones and the last match decides, so a deny
    // here overrides the allow rules of the main configuration.
    const QByteArray text = "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig>\n"
                            "  <policy context=\"mandatory\">\n" + FRefused +
                            "  </policy>\n"
                            "</busconfig>\n";
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    // The bus reads its configuration again before it answers.
    const QString name = QStringLiteral("sessionbus rules ") + QString::fromLatin1(FAddress);
    // False remains when the connection fails or the bus answers with an error, since only a
    // method reply counts.
    bool done = false;
    {
        // The block ends this object's life before disconnectFromBus, as the connection closes
        // only once no QDBusConnection refers to it.
        QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLatin1(FAddress), name);
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReloadConfig")));
        done = reply.type() == QDBusMessage::ReplyMessage;
    }
    QDBusConnection::disconnectFromBus(name);
    return done;
}

bool SessionBus::WriteService(const QString& folder, const QString& name, const QString& command)
{
    QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".service"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // For name a.b and command /bin/x the file a.b.service holds the section line, Name=a.b and
    // Exec=/bin/x. It must lie in one of the service folders given to the constructor for the bus
    // to find it.
    const QByteArray text = "[D-BUS Service]\nName=" + name.toUtf8() + "\nExec=" + command.toUtf8() + '\n';
    return file.write(text) == text.size();
}
