// The real window under load, by hand:
//
//   bench_window [rounds] [seconds] [xvfb]          (defaults: 3 rounds, 3 s a run)
//
// For 1, 8 and 32 loopback clients in turn, each doing connect, frame (in the two pieces that
// a sender writes), reply, close as fast as it can: first against a minimal single-threaded
// poll() server in this process, then against the window (a TDirlako listening on port 6711 as
// the program does, with its own OnMSG handler appending every line to its pane). Per run it
// prints the exchanges/s of both and their ratio, the user-interface thread's CPU time per
// message, the time from a reply to the paint that shows its line, and how late a 10 ms timer
// on the user-interface thread fires; at the end the medians of the rounds. Every message must
// be answered and shown exactly once.
//
// Port 6711 must be free: run it in a network namespace of its own
// (ip netns add b; ip -n b link set lo up; ip netns exec b build/bench/bench_window).
// With "xvfb", an Xvfb of its own is started (-displayfd) and the window is shown on it
// through the xcb platform; otherwise the offscreen platform is used.

#include "app/uDirlako.h"
#include "bench/lateness.h"
#include "bench/pollserver.h"
#include "protocol/NMMSG.h"
#include "protocol/frame.h"
#include "tests/support/loopback.h"
#include "tests/support/programport.h"
#include "tests/support/windowprobe.h"
#include "tests/support/xvfb.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Unanswered = -1;

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

double Median(std::vector<double> v)
{
    return Percentile(std::move(v), 0.5);
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double ThreadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Clients that exchange as fast as they can until told to stop. The text of each frame names
// its client and its number, and the time its reply came is kept, for the latency.
class Load {
public:
    Load(int port, int clients) : FReplies(size_t(clients))
    {
        for (int c = 0; c < clients; ++c)
            FThreads.emplace_back([this, port, c] { Run(port, c); });
    }
    ~Load() { Join(); }

    void Stop() { FStop = true; }
    bool Finished() const { return FFinished == int(FThreads.size()); }
    void Join()
    {
        for (auto& t : FThreads)
            if (t.joinable())
                t.join();
    }
    long Answered() const { return FAnswered; }
    long Failed() const { return FFailed; }
    // After Join: when the reply to message seq of client c came, if it came.
    const std::vector<std::pair<bool, Clock::time_point>>& Replies(int c) const { return FReplies[size_t(c)]; }

private:
    void Run(int port, int c)
    {
        auto& replies = FReplies[size_t(c)];
        for (int seq = 0; !FStop; ++seq) {
            const QByteArray text = "c" + QByteArray::number(c) + ":" + QByteArray::number(seq) +
                                    " a line of the size people type";
            const bool ok = Exchange(port, {frame::NamePiece("bench"), frame::TextPiece(text)}, Nagle::Off);
            replies.emplace_back(ok, Clock::now());
            ++(ok ? FAnswered : FFailed);
        }
        ++FFinished;
    }

    std::vector<std::vector<std::pair<bool, Clock::time_point>>> FReplies;
    std::vector<std::thread> FThreads;
    std::atomic<bool> FStop{false};
    std::atomic<int> FFinished{0};
    std::atomic<long> FAnswered{0}, FFailed{0};
};

// Runs the event loop until done() holds, looking at it every millisecond (the event loop
// sleeps in between); false after limitMs.
bool RunUntil(const std::function<bool()>& done, int limitMs)
{
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    bool met = done();
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&] {
        met = done();
        if (met || clock.elapsed() > limitMs)
            loop.quit();
    });
    if (!met) {
        look.start(1);
        loop.exec();
    }
    return met;
}

struct Result {
    double pollRate = 0, windowRate = 0;
    double cpuPerMessageUs = 0;
    double latencyMedian = 0, latencyP99 = 0, latencyMax = 0;
    double lateP99 = 0, lateMax = 0;
    long answered = 0, shown = 0, missing = 0, doubled = 0, failed = 0;
};

double PollRun(int clients, int seconds)
{
    PollServer server;
    Load load(server.Port(), clients);
    const long before = server.Served();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long served = server.Served() - before;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    load.Stop();
    load.Join();
    return double(served) / elapsed;
}

// The lines that the window showed, and when the paint that showed them ended.
struct Shown {
    int client;
    int seq;
    Clock::time_point at;
    bool painted = false;
};

void WindowRun(TDirlako& window, int clients, int seconds, Result& r)
{
    WindowProbe probe(window);
    TRichEdit* pane = probe.Memo();
    std::vector<Shown> lines;
    size_t painted = 0;
    // The window's own handler, and a note of which message each line is.
    probe.NMMSGServ().OnMSG = [&](TComponent* sender, const QByteArray& sFrom, const QByteArray& sMsg) {
        window.NMMSGServMSG(sender, sFrom, sMsg);
        const int colon = int(sMsg.indexOf(':'));
        const int space = int(sMsg.indexOf(' '));
        lines.push_back({sMsg.mid(1, colon - 1).toInt(), sMsg.mid(colon + 1, space - colon - 1).toInt(), {}});
    };
    const auto connection = QObject::connect(pane, &TRichEdit::CaughtUp, [&] {
        const auto now = Clock::now();
        for (; painted < lines.size(); ++painted) {
            lines[painted].at = now;
            lines[painted].painted = true;
        }
    });
    TimerLateness lateness;

    const double cpu0 = ThreadCpuSeconds();
    Load load(ProgramPort, clients);
    lateness.Start();
    const auto start = Clock::now();
    {
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const long answered = load.Answered();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    lateness.Stop();
    load.Stop();
    // The clients' last exchanges need the accept steps of this thread.
    RunUntil([&] { return load.Finished(); }, 30000);
    load.Join();
    RunUntil([&] { return long(lines.size()) >= load.Answered() && pane->Settled(); }, 30000);
    const double cpu = ThreadCpuSeconds() - cpu0;
    QObject::disconnect(connection);
    probe.NMMSGServ().OnMSG = nullptr;

    r.windowRate = double(answered) / elapsed;
    r.answered = load.Answered();
    r.failed = load.Failed();
    r.shown = long(lines.size());
    r.cpuPerMessageUs = 1e6 * cpu / double(std::max(1L, r.shown));
    std::map<std::pair<int, int>, int> seen;
    std::vector<double> latency;
    for (const Shown& line : lines) {
        if (++seen[{line.client, line.seq}] > 1)
            ++r.doubled;
        const auto& replies = load.Replies(line.client);
        if (line.painted && line.seq < int(replies.size()) && replies[size_t(line.seq)].first)
            latency.push_back(Ms(line.at - replies[size_t(line.seq)].second));
    }
    for (int c = 0; c < clients; ++c) {
        const auto& replies = load.Replies(c);
        for (int seq = 0; seq < int(replies.size()); ++seq)
            if (replies[size_t(seq)].first && !seen.count({c, seq}))
                ++r.missing;
    }
    r.latencyMedian = Median(latency);
    r.latencyP99 = Percentile(latency, 0.99);
    r.latencyMax = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
    r.lateP99 = Percentile(lateness.Milliseconds(), 0.99);
    r.lateMax = Percentile(lateness.Milliseconds(), 1.0);
}

} // namespace

int main(int argc, char* argv[])
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool xvfb = argc > 3 && QByteArray(argv[3]) == "xvfb";
    // The server outlives the application.
    std::unique_ptr<Xvfb> server;
    if (xvfb) {
        server = std::make_unique<Xvfb>(QStringLiteral("1280x1024x24"));
        if (server->Display().isEmpty()) {
            std::fprintf(stderr, "Xvfb does not start (is it installed?)\n");
            return 1;
        }
        server->UseForTheToolkit(false);
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = 0;
    {
        QApplication app(argc, argv);
        TDirlako window;
        window.show();
        if (WindowProbe(window).NMMSGServ().LocalPort() != ProgramPort) {
            std::fprintf(stderr, "port %d is taken: run this in a network namespace of its own\n", ProgramPort);
            status = 1;
        }
        std::printf("bench_window: %s platform, %d rounds of %d s a run, %u CPUs\n",
                    qPrintable(QGuiApplication::platformName()), rounds, seconds,
                    std::thread::hardware_concurrency());
        std::map<int, std::vector<Result>> all;
        for (int round = 1; status == 0 && round <= rounds; ++round) {
            for (const int clients : {1, 8, 32}) {
                Result r;
                r.pollRate = PollRun(clients, seconds);
                WindowRun(window, clients, seconds, r);
                all[clients].push_back(r);
                std::printf("round %d, %2d clients: poll server %6.0f/s, window %6.0f/s, ratio %.2f; "
                            "UI thread %.0f us/message; reply to screen median %.1f ms, p99 %.1f ms, max %.1f ms; "
                            "10 ms timer late p99 %.1f ms, max %.1f ms; answered %ld, shown %ld, missing %ld, "
                            "twice %ld, failed %ld\n",
                            round, clients, r.pollRate, r.windowRate, r.windowRate / r.pollRate, r.cpuPerMessageUs,
                            r.latencyMedian, r.latencyP99, r.latencyMax, r.lateP99, r.lateMax, r.answered, r.shown,
                            r.missing, r.doubled, r.failed);
            }
        }
        for (const auto& [clients, results] : all) {
            std::vector<double> ratio, cpu, p99, late;
            for (const Result& r : results) {
                ratio.push_back(r.windowRate / r.pollRate);
                cpu.push_back(r.cpuPerMessageUs);
                p99.push_back(r.latencyP99);
                late.push_back(r.lateMax);
            }
            std::printf("median, %2d clients: ratio %.2f, UI thread %.0f us/message, reply to screen p99 %.1f ms, "
                        "timer late max %.1f ms\n",
                        clients, Median(ratio), Median(cpu), Median(p99), Median(late));
        }
    }
    return status;
}
