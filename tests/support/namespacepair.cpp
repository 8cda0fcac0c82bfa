/*
 * Builds a two-machine network by running ip step by step, and moves single threads into it. The
 * constructor only picks names; Make() runs the steps and stops at the first failure, and the
 * destructor clears up whatever came into being. Programs enter a namespace through the arguments
 * In() returns, while a test's own thread enters with ThreadInNamespace.
 */
#include "tests/support/namespacepair.h"

#include "tests/support/runtool.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

// ip's steps are instant; the bound is for a machine that hangs.
ToolRun RunIp(const QString& ip, const QStringList& arguments)
{
    return RunTool(ip, arguments, {.bound = 20000, .mergedChannels = true});
}

} // namespace

NamespacePair::NamespacePair()
{
    // Process id and random number keep pairs apart, both between test processes and within one.
    const QString tag = QString::number(getpid()) + "-" + QString::number(QRandomGenerator::global()->bounded(100000));
    FServer = "dlk-srv-" + tag;
    FClient = "dlk-cli-" + tag;
    FIp = QStandardPaths::findExecutable("ip", {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    // Interface names have at most 15 characters.
    FServerLink = "dlks" + QString::number(getpid() % 100000);
    // Four letters and at most five digits make nine characters: process 4194303 gives
    // "dlkc94303".
    FClientLink = "dlkc" + QString::number(getpid() % 100000);
}

bool NamespacePair::SetClientHosts(const QByteArray& text)
{
    const QString folder = "/etc/netns/" + FClient;
    // Set before anything is written, so the destructor also removes a folder left by a failed
    // attempt.
    FClientHosts = true;
    QFile hosts(folder + "/hosts");
    return QDir().mkpath(folder) && hosts.open(QIODevice::WriteOnly) && hosts.write(text) == text.size();
}

NamespacePair::~NamespacePair()
{
    if (FClientHosts)
        QDir("/etc/netns/" + FClient).removeRecursively();
    if (!FMade)
        return;
    for (const QString& ns : {FServer, FClient}) {
        const ToolRun pids = RunIp(FIp, {"netns", "pids", ns});
        // The text after the last newline is empty and converts to 0, and kill() with 0 would
        // signal the test's own process group; hence the check for a positive number.
        for (const QByteArray& pid : pids.Out.split('\n'))
            if (pid.trimmed().toInt() > 0)
                kill(pid.trimmed().toInt(), SIGKILL);
        RunIp(FIp, {"netns", "del", ns}); // takes the veth pair with it
    }
}

bool NamespacePair::Make(QByteArray* why)
{
    if (FIp.isEmpty()) {
        if (why)
            *why = "ip (iproute2) is not installed";
        return false;
    }
    const QString& a = FServerLink;
    const QString& b = FClientLink;
    const QString server = QString::fromLatin1(ServerAddress) + "/24";
    const QString client = QString::fromLatin1(ClientAddress) + "/24";
    const auto v6 = [](const char* address) { return QString::fromLatin1(address) + "/64"; };
    // The order matters: each end is moved into its namespace before it gets addresses, because
    // the -n steps look for the device there.
    const QList<QStringList> steps = {
        {"netns", "add", FServer},
        {"netns", "add", FClient},
        {"link", "add", a, "type", "veth", "peer", "name", b},
        {"link", "set", a, "netns", FServer},
        {"link", "set", b, "netns", FClient},
        {"-n", FServer, "addr", "add", server, "dev", a},
        {"-n", FClient, "addr", "add", client, "dev", b},
        // Usable at once: no duplicate address detection on a link of two.
        {"-n", FServer, "addr", "add", v6(ServerIPv6Address), "dev", a, "nodad"},
        {"-n", FClient, "addr", "add", v6(ClientIPv6Address), "dev", b, "nodad"},
        {"-n", FServer, "addr", "add", v6(ServerLinkLocal), "dev", a, "nodad"},
        {"-n", FClient, "addr", "add", v6(ClientLinkLocal), "dev", b, "nodad"},
        {"-n", FServer, "link", "set", "lo", "up"},
        {"-n", FServer, "link", "set", a, "up"},
        {"-n", FClient, "link", "set", "lo", "up"},
        {"-n", FClient, "link", "set", b, "up"},
    };
    for (const QStringList& step : steps) {
        const ToolRun run = RunIp(FIp, step);
        if (!run.Succeeded()) {
            // The channels are merged in RunIp, so Out holds ip's error message too.
            if (why)
                *why = "ip " + step.join(' ').toUtf8() + ": " + run.Out.trimmed();
            return false;
        }
        // Set from the first success on, so a half-made pair is still removed. If the first step
        // fails, for instance because the name is taken, the destructor leaves that namespace
        // alone.
        FMade = true;
    }
    return true;
}

QStringList NamespacePair::In(const QString& ns, const QStringList& command) const
{
    return QStringList{"netns", "exec", ns} + command;
}

ThreadInNamespace::ThreadInNamespace(const QString& ns)
{
    FOwn = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    // Without a descriptor for the way back the thread does not enter at all. The target's
    // descriptor can be closed afterwards, as the thread's membership keeps the namespace.
    FEntered = FOwn >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

// Must run on the thread that made the object, since setns() moves only its caller.
void ThreadInNamespace::Leave()
{
    if (FOwn < 0)
        return;
    ::setns(FOwn, CLONE_NEWNET);
    ::close(FOwn);
    // Marks the return as done, so the destructor does nothing after an explicit Leave().
    FOwn = -1;
}
