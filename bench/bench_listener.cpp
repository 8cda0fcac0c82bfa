// The message listener under load, by hand:
//
//   bench_listener throughput [runs] [exchanges-per-client]   (defaults: 7 runs, 2000)
//       8 parallel loopback clients, each doing connect, frame, reply, close, against a
//       TNMMSGServ in this process (OnMSG counts every message) and against a minimal
//       single-threaded poll() server doing the same exchange; messages/s of each, and the
//       ratio, per run and as medians.
//   bench_listener idle [connections] [runs]                  (defaults: 1000, 5)
//       RSS added per idle connection held open, and the time of one further exchange
//       with and without them (median of 200 each).
//   bench_listener cpu [seconds] [program]                    (defaults: 10 s, none)
//       CPU time and context switches of this process over the time while its listener
//       holds 100 idle connections and nothing happens; with a program (build/dirlako), the
//       same for that program started offscreen and left alone.
//
// With no arguments all three run with their defaults.

#include "bench/pollserver.h"
#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int Clients = 8;

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// One exchange as a sender does it, blocking, the frame in one segment. True when the whole
// reply came.
bool ExchangeFrame(int port)
{
    static const QByteArrayList bytes = {Frame("bench", "a line of the size people type")};
    return Exchange(port, bytes, Nagle::Off);
}

// A TNMMSGServ on a free port whose OnMSG counts the messages, as the window's appends them.
struct CountingListener {
    CountingListener()
    {
        serv->Port = 0;
        serv->OnMSG = [this](TComponent*, const QByteArray&, const QByteArray&) {
            ++delivered;
            if (onMessage)
                onMessage();
        };
        serv->Loaded();
    }
    ListenerHandle<TNMMSGServ> serv = MakeListener<TNMMSGServ>();
    long delivered = 0;
    std::function<void()> onMessage;
};

// Runs the clients against port while the event loop runs; returns the seconds until every
// exchange was done and done() says the server side is too. done() is looked at when a client
// finishes and whenever onEvent (when given) is called on this thread.
double RunClients(int port, int perClient, const std::function<bool()>& done,
                  std::function<void()>* onEvent, long& failures, double& busy)
{
    QEventLoop loop;
    std::atomic<int> finished{0};
    std::atomic<long> failed{0};
    auto check = [&] {
        if (finished == Clients && done())
            loop.quit();
    };
    if (onEvent)
        *onEvent = check;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < perClient; ++i)
                if (!ExchangeFrame(port))
                    ++failed;
            ++finished;
            QMetaObject::invokeMethod(&loop, check, Qt::QueuedConnection);
        });
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    loop.exec();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double seconds = clock.nsecsElapsed() / 1e9;
    // How much of the time the user-interface thread (this one) was busy.
    busy = ((c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) / 1e9) / seconds;
    if (onEvent)
        *onEvent = nullptr;
    for (auto& t : clients)
        t.join();
    failures += failed;
    return seconds;
}

void Throughput(int runs, int perClient)
{
    std::printf("throughput: %d clients x %d exchanges, %d runs\n", Clients, perClient, runs);
    std::vector<double> listenerRates, pollRates, ratios;
    for (int r = 0; r < runs; ++r) {
        const long total = long(Clients) * perClient;
        long failures = 0;
        double pollSeconds = 0, busy = 0;
        {
            PollServer poll;
            pollSeconds =
                RunClients(poll.Port(), perClient, [&] { return poll.Served() == total; }, nullptr, failures, busy);
        }
        double listenerSeconds = 0;
        long delivered = 0;
        {
            CountingListener listener;
            listenerSeconds = RunClients(listener.serv->LocalPort(), perClient,
                                         [&] { return listener.delivered == total; }, &listener.onMessage,
                                         failures, busy);
            delivered = listener.delivered;
        }
        const double lr = total / listenerSeconds, pr = total / pollSeconds;
        listenerRates.push_back(lr);
        pollRates.push_back(pr);
        ratios.push_back(lr / pr);
        std::printf("  run %d: listener %6.0f msg/s (%ld of %ld delivered, UI thread busy %2.0f%%), "
                    "poll server %6.0f msg/s, ratio %.2f, failed exchanges %ld\n",
                    r + 1, lr, delivered, total, 100 * busy, pr, lr / pr, failures);
    }
    std::printf("  median: listener %.0f msg/s, poll server %.0f msg/s, ratio %.2f (median of ratios)\n",
                Median(listenerRates), Median(pollRates), Median(ratios));
}

long RssBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

// Seconds of one exchange each, from a thread of its own while the event loop runs.
std::vector<double> TimeExchanges(CountingListener& listener, int count)
{
    std::vector<double> times;
    QEventLoop loop;
    std::thread client([&] {
        for (int i = 0; i < count; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            ExchangeFrame(listener.serv->LocalPort());
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        QMetaObject::invokeMethod(&loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    return times;
}

void WaitFor(const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    loop.exec();
}

std::vector<int> OpenIdle(CountingListener& listener, int count)
{
    std::vector<int> idle;
    for (int i = 0; i < count; ++i) {
        const int fd = Connect(listener.serv->LocalPort());
        if (fd >= 0)
            idle.push_back(fd);
    }
    WaitFor([&] { return listener.serv->ConnectionCount() == idle.size(); });
    return idle;
}

void CloseIdle(CountingListener& listener, std::vector<int>& idle)
{
    for (int fd : idle)
        ::close(fd);
    idle.clear();
    WaitFor([&] { return listener.serv->ConnectionCount() == 0; });
}

void Idle(int connections, int runs)
{
    std::printf("idle: %d connections held open, %d runs\n", connections, runs);
    std::vector<double> perConn, without, with;
    for (int r = 0; r < runs; ++r) {
        CountingListener listener;
        TimeExchanges(listener, 50); // warm up
        const std::vector<double> before = TimeExchanges(listener, 200);
        const long rss0 = RssBytes();
        std::vector<int> idle = OpenIdle(listener, connections);
        const long rss1 = RssBytes();
        const std::vector<double> during = TimeExchanges(listener, 200);
        const double kb = double(rss1 - rss0) / double(idle.size()) / 1024;
        perConn.push_back(kb);
        without.push_back(Median(before) * 1e6);
        with.push_back(Median(during) * 1e6);
        std::printf("  run %d: %zu open, RSS +%.1f KiB per connection; one exchange: %.0f us without, "
                    "%.0f us with them\n",
                    r + 1, idle.size(), kb, Median(before) * 1e6, Median(during) * 1e6);
        CloseIdle(listener, idle);
    }
    std::printf("  median: RSS +%.1f KiB per connection; exchange %.0f us without, %.0f us with (ratio %.2f)\n",
                Median(perConn), Median(without), Median(with), Median(with) / Median(without));
}

struct Counters {
    double cpuSeconds = 0;
    long voluntary = 0;
    long involuntary = 0;
    int threads = 0;
};

// Sums the counters of every thread of the process pid.
Counters ReadCounters(pid_t pid)
{
    Counters c;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    const long tick = ::sysconf(_SC_CLK_TCK);
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        ++c.threads;
        QFile status(base + "/" + task + "/status");
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n')) {
                if (line.startsWith("voluntary_ctxt_switches:"))
                    c.voluntary += line.mid(24).trimmed().toLong();
                else if (line.startsWith("nonvoluntary_ctxt_switches:"))
                    c.involuntary += line.mid(27).trimmed().toLong();
            }
        QFile stat(base + "/" + task + "/stat");
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray s = stat.readAll();
            const QList<QByteArray> f = s.mid(s.lastIndexOf(')') + 2).split(' ');
            if (f.size() > 12)
                c.cpuSeconds += double(f[11].toLong() + f[12].toLong()) / double(tick);
        }
    }
    return c;
}

void PrintCounters(const char* who, const Counters& a, const Counters& b, int seconds)
{
    std::printf("  %s over %d s: %d threads, CPU %.3f s, voluntary switches %ld, involuntary %ld\n", who,
                seconds, b.threads, b.cpuSeconds - a.cpuSeconds, b.voluntary - a.voluntary,
                b.involuntary - a.involuntary);
}

void Cpu(int seconds, const char* program)
{
    std::printf("cpu: idle for %d s\n", seconds);
    {
        CountingListener listener;
        std::vector<int> idle = OpenIdle(listener, 100);
        const Counters a = ReadCounters(::getpid());
        // The one timer that ends the wait is this benchmark's own wake-up.
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const Counters b = ReadCounters(::getpid());
        PrintCounters("listener with 100 idle connections (1 wake-up is the benchmark's timer)", a, b, seconds);
        CloseIdle(listener, idle);
    }
    if (!program)
        return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program), nullptr};
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::printf("  cannot start %s\n", program);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // let it start up and settle
    const Counters a = ReadCounters(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Counters b = ReadCounters(pid);
    PrintCounters(program, a, b, seconds);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Idle connections cost two descriptors each here: the client's and the copy's.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    if (mode.isEmpty() || mode == "throughput")
        Throughput(arg(2, 7), arg(3, 2000));
    if (mode.isEmpty() || mode == "idle")
        Idle(arg(2, 1000), arg(3, 5));
    if (mode.isEmpty() || mode == "cpu")
        Cpu(arg(2, 10), argc > 3 ? argv[3] : nullptr);
    return 0;
}
