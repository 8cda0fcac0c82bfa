// How soon a copy on the network is listed and dropped, and what an idle copy costs with a
// daemon running: two machines of the benchmark's own (network namespaces joined by a veth
// pair, each with a system bus and an Avahi daemon of its own, as tst_presence makes them).
// The presence unit runs in this process on machine A's bus; the built program runs in
// machine B, offscreen.
//
//     bench_presence [rounds] [idle-seconds] [program]     # 10 rounds, 10 s, build/dirlako
//
// Per round: the time from the program's start to A's Found for it, and from its SIGTERM to
// A's Gone. Then the program is left alone in B for the given time, with B's daemon running
// and nothing changing on the network, and again with no system bus at all: the voluntary and
// involuntary context switches of all its threads over that time (from /proc/<pid>/task), as
// bench_listener's cpu mode counts them. Needs root.

#include "app/presence.h"
#include "app/uDirlako.h"
#include "tests/support/avahihost.h"
#include "tests/support/namespacepair.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Bound = 60000;

struct Switches {
    long voluntary = 0, involuntary = 0;
};

Switches CountSwitches(qint64 pid)
{
    Switches total;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task) + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:"))
                total.voluntary += line.mid(24).trimmed().toLong();
            else if (line.startsWith("nonvoluntary_ctxt_switches:"))
                total.involuntary += line.mid(27).trimmed().toLong();
        }
    }
    return total;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void Start(QProcess& program, const AvahiHost& machine, const QString& path, const QByteArray& systemBus,
           const QString& runtime)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/dev/null/no-bus"));
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QString::fromLatin1(systemBus));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral("ip"), machine.Run({path}, "pcb"));
    program.waitForStarted(Bound);
}

bool End(QProcess& program)
{
    ::kill(pid_t(program.processId()), SIGTERM);
    return program.waitForFinished(Bound) && program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
}

// Switches of the program over seconds, once it has settled for 3 s.
Switches Idle(qint64 pid, int seconds)
{
    QTest::qWait(3000);
    const Switches before = CountSwitches(pid);
    QTest::qWait(seconds * 1000);
    const Switches after = CountSwitches(pid);
    return {after.voluntary - before.voluntary, after.involuntary - before.involuntary};
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int rounds = arguments.value(1, QStringLiteral("10")).toInt();
    const int idleSeconds = arguments.value(2, QStringLiteral("10")).toInt();
    const QString program = QFileInfo(arguments.value(3, QStringLiteral("build/dirlako"))).absoluteFilePath();
    if (::geteuid() != 0 || !AvahiHost::Missing().isEmpty() || !QFileInfo(program).isExecutable()) {
        std::fprintf(stderr, "needs root, avahi-daemon, dbus-daemon and the program (%s)\n", qPrintable(program));
        return 2;
    }
    NamespacePair pair;
    QByteArray why;
    if (!pair.Make(&why)) {
        std::fprintf(stderr, "namespaces: %s\n", why.constData());
        return 2;
    }
    QTemporaryDir folder;
    QDir().mkpath(folder.filePath("a"));
    QDir().mkpath(folder.filePath("b"));
    const QString runtime = folder.filePath("runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    AvahiHost a(pair.Ip(), pair.Server(), folder.filePath("a"), "pca");
    AvahiHost b(pair.Ip(), pair.Client(), folder.filePath("b"), "pcb");
    for (AvahiHost* m : {&a, &b})
        if (!m->StartBus() || !m->StartDaemon()) {
            std::fprintf(stderr, "a machine did not start:\n%s\n", m->Log().constData());
            return 2;
        }

    const QString connection = QStringLiteral("bench");
    int failed = 0;
    {
        Presence watcher(QDBusConnection::connectToBus(QString::fromLatin1(a.BusAddress()), connection), "bench en pca",
                         "bench", 6711);
        QSignalSpy found(&watcher, &Presence::Found);
        QSignalSpy gone(&watcher, &Presence::Gone);
        const QString shown = QString::fromUtf8(TDirlako::CurrentUserName()) + QStringLiteral(" en pcb");
        std::vector<double> listed, dropped;
        for (int round = 0; round < rounds; ++round) {
            found.clear();
            gone.clear();
            QProcess copy;
            QElapsedTimer clock;
            clock.start();
            Start(copy, b, program, b.BusAddress(), runtime);
            const bool wasFound = QTest::qWaitFor(
                [&] { return std::any_of(found.begin(), found.end(), [&](const QVariantList& r) { return r.value(1) == shown; }); },
                Bound);
            const double toList = double(clock.nsecsElapsed()) / 1e6;
            clock.restart();
            const bool ended = End(copy);
            const bool wasDropped = QTest::qWaitFor([&] { return !gone.isEmpty(); }, Bound);
            const double toDrop = double(clock.nsecsElapsed()) / 1e6;
            std::printf("round %d: listed after %.0f ms%s, dropped %.0f ms after SIGTERM%s%s\n", round + 1, toList,
                        wasFound ? "" : " (not listed)", toDrop, wasDropped ? "" : " (not dropped)",
                        ended ? "" : ", the program did not end with code 0");
            std::fflush(stdout);
            if (!wasFound || !wasDropped || !ended) {
                ++failed;
                continue;
            }
            listed.push_back(toList);
            dropped.push_back(toDrop);
        }
        std::printf("median of %zu rounds: listed after %.0f ms, dropped %.0f ms after SIGTERM\n", listed.size(),
                    Median(listed), Median(dropped));
    }
    QDBusConnection::disconnectFromBus(connection);

    // Idle, with the daemon running and a second copy announced (the watcher's machine has one),
    // then without any system bus.
    Presence other(QDBusConnection::connectToBus(QString::fromLatin1(a.BusAddress()), connection), "otra en pca", "otra",
                   6711);
    other.Announce();
    for (const bool withDaemon : {true, false}) {
        QProcess copy;
        Start(copy, b, program, withDaemon ? b.BusAddress() : QByteArray("unix:path=/dev/null/no-bus"), runtime);
        const Switches idle = Idle(copy.processId(), idleSeconds);
        std::printf("idle %d s %s: %ld voluntary, %ld involuntary context switches\n", idleSeconds,
                    withDaemon ? "with its daemon" : "without a system bus", idle.voluntary, idle.involuntary);
        failed += !End(copy);
    }
    return failed ? 1 : 0;
}
