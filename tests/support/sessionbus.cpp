#include "tests/support/sessionbus.h"

#include <QFile>

namespace {

// What a session bus needs: where it listens, local authentication, the services it
// may start, and a policy that lets every client talk to every other.
QByteArray Configuration(const QByteArray& listen, const QStringList& serviceFolders)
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
            "</busconfig>\n";
    return text;
}

} // namespace

SessionBus::SessionBus(const QString& folder, const QStringList& serviceFolders, const QProcessEnvironment& environment,
                       const QByteArray& listen)
{
    const QString configuration = folder + QStringLiteral("/bus.conf");
    QFile file(configuration);
    const QByteArray where = listen.isEmpty() ? "unix:dir=" + QFile::encodeName(folder) : listen;
    if (!file.open(QIODevice::WriteOnly) || file.write(Configuration(where, serviceFolders)) < 0)
        return;
    file.close();
    FDaemon = std::make_unique<Daemon>(
        QStringLiteral("dbus-daemon"),
        QStringList{QStringLiteral("--nofork"), QStringLiteral("--config-file=") + configuration,
                    QStringLiteral("--print-address={fd}")},
        environment, folder + QStringLiteral("/bus.log"));
    if (FDaemon->Started())
        FAddress = FDaemon->ReadyLine().trimmed();
}

bool SessionBus::WriteService(const QString& folder, const QString& name, const QString& command)
{
    QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".service"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = "[D-BUS Service]\nName=" + name.toUtf8() + "\nExec=" + command.toUtf8() + '\n';
    return file.write(text) == text.size();
}
