// How many idle connections the built program holds at once when it is started as a desktop
// session starts it, with a soft descriptor limit of 1024 and the machine's hard limit above;
// and, where the limit stops it, how it behaves at the margin it keeps for itself.
//
//   bench_flood [connections] [runs] [program] [hard-limit] [task-limit]
//       defaults: 5000, 3, the dirlako built with it, the machine's hard descriptor limit (0
//       says the same), no task limit
//
// A hard limit of 1024 as well shows what one descriptor per connection gives on its own,
// where the program cannot raise its limit, and puts the program at its margin: connections
// stop short of the limit by the descriptors it keeps for the rest of its work, and those
// beyond are refused.
//
// A task limit (root only) puts the benchmark, and with it the program it starts, into a pids
// cgroup of its own with that pids.max, standing in for what bounds a user's tasks (systemd's
// TasksMax): workers stop short of it by what the program keeps for the rest of its work, and
// the lines over the last connections held (12 of them, 0.3 s apart, enough to bring up the
// scroll bar) must be shown while the program holds all it can.
//
// Each run starts the program offscreen in this benchmark's own network namespace (made when
// it runs as root; otherwise port 6711 must be free), with the lines its transcript shows
// written to its standard error, waits until it has settled and then opens that many
// connections from this process, which send nothing. Once the program has taken them all in
// (its accept queue is empty and its threads match the connections still open, or nothing has
// changed for 2 s), it counts from /proc:
// - held: the connections that got a worker, the program's threads above its idle baseline;
// - the program's descriptors and sockets above the baseline: descriptors per held
//   connection, and threads per accepted socket;
// - the CPU it uses over 2 s while it holds them (idle: none);
// - whether a further exchange still gets its reply (at the margin it is refused);
// - at the margin only: for 2 s, one connection after another, each closed once the program
//   has ended it: the refusals, and the CPU that the program spends on them;
// - lines over the last connections held (10 of them): each replied to and shown in the
//   transcript, and the program still running 3 s later (painting them starts the toolkit's
//   pool threads, each of which needs a descriptor).
// Then the clients close; the program's threads and descriptors must return to the baseline
// (within 60 s: idle pool threads go after 30 s), a further exchange must get its reply
// again, and SIGTERM must end it with exit code 0.
//
// The clients are in this process, one descriptor each, so its own soft limit is raised to
// the hard one. Each connection held costs the program a thread: the machine's thread limit
// is shared, so the count is capped at 6000.

#include "bench/childprogram.h"
#include "protocol/frame.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tests/support/pidscgroup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int MaxConnections = 6000;
constexpr rlim_t ProgramSoftLimit = 1024;
constexpr int ConnectBoundMs = 30000;
constexpr int SettleBoundMs = 60000;
constexpr int QuietMs = 2000;
constexpr int ReleaseBoundMs = 60000;
constexpr int RefusingMs = 2000;
constexpr int MarginLines = 10;
constexpr int TaskLimitLines = 12;
constexpr int TaskLimitLineGapMs = 300;
constexpr int LinesBoundMs = 10000;
constexpr int AliveAfterLinesMs = 3000;

// The "Max open files" row of a process's limits: "soft / hard".
std::string DescriptorLimits(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max open files", 0) == 0) {
            char soft[32] = "", hard[32] = "";
            std::sscanf(line.c_str() + 14, "%31s %31s", soft, hard);
            return std::string(soft) + " / " + hard;
        }
    return "?";
}

// Idle client connections to the program, opened at once without waiting for each.
struct Clients {
    std::vector<int> fds;
    int connected = 0; // the handshake completed
    int failed = 0;    // refused or reset before it was seen connected, or no descriptor here
    int pending = 0;   // still not connected when the bound passed

    ~Clients() { CloseAll(); }

    void Open(int count)
    {
        std::vector<pollfd> waiting;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                ++failed;
                continue;
            }
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.sin_port = htons(uint16_t(ProgramPort));
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
                fds.push_back(fd);
                ++connected;
            } else if (errno == EINPROGRESS) {
                waiting.push_back({fd, POLLOUT, 0});
            } else {
                ::close(fd);
                ++failed;
            }
        }
        const double end = NowMs() + ConnectBoundMs;
        while (!waiting.empty() && NowMs() < end) {
            if (::poll(waiting.data(), waiting.size(), int(end - NowMs())) <= 0)
                continue;
            std::vector<pollfd> still;
            for (const pollfd& p : waiting) {
                if (!p.revents) {
                    still.push_back({p.fd, POLLOUT, 0});
                    continue;
                }
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                    fds.push_back(p.fd);
                    ++connected;
                } else {
                    ::close(p.fd);
                    ++failed;
                }
            }
            waiting.swap(still);
        }
        pending = int(waiting.size());
        for (const pollfd& p : waiting)
            ::close(p.fd);
    }

    // Connections that the program has ended (it never writes to an idle one): readable,
    // closed or reset.
    int Ended() const
    {
        std::vector<pollfd> all;
        for (int fd : fds)
            all.push_back({fd, short(POLLIN | POLLRDHUP), 0});
        ::poll(all.data(), all.size(), 0);
        int ended = 0;
        for (const pollfd& p : all)
            ended += p.revents ? 1 : 0;
        return ended;
    }

    void CloseAll()
    {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }
};

// Whether fd has been ended by the program (closed or reset), waiting up to ms for it.
bool EndedWithin(int fd, int ms)
{
    pollfd p{fd, short(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, ms) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// One connection after another for ms, each closed once the program has ended it (or after
// 1 s): how many it refused, how many it took instead, and how many did not connect.
struct Refusals {
    int refused = 0;
    int taken = 0;
    int notConnected = 0;
    double seconds = 0;
};

Refusals RefuseFor(int ms)
{
    Refusals r;
    const double start = NowMs();
    while (NowMs() - start < ms) {
        const int fd = Connect(ProgramPort);
        if (fd < 0) {
            ++r.notConnected;
            continue;
        }
        if (EndedWithin(fd, 1000))
            ++r.refused;
        else
            ++r.taken;
        ::close(fd);
    }
    r.seconds = (NowMs() - start) / 1000.0;
    return r;
}

// The program's standard error, read without waiting, a line at a time.
class ErrorLines {
public:
    explicit ErrorLines(int fd) : FFd(fd) {}
    // Reads what has arrived and counts the lines that start with prefix; waits up to ms for
    // count of them in all.
    int WaitFor(const std::string& prefix, int count, int ms)
    {
        const double end = NowMs() + ms;
        for (;;) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(FFd, buffer, sizeof buffer)) > 0)
                FPending.append(buffer, size_t(n));
            for (size_t at; (at = FPending.find('\n')) != std::string::npos; FPending.erase(0, at + 1))
                if (FPending.compare(0, prefix.size(), prefix) == 0)
                    ++FFound;
            if (FFound >= count || NowMs() > end)
                return FFound;
            pollfd p{FFd, POLLIN, 0};
            ::poll(&p, 1, std::max(1, int(end - NowMs())));
        }
    }

private:
    int FFd;
    std::string FPending;
    int FFound = 0;
};

struct RunResult {
    bool ok = false;
    int held = 0;
    double descriptorsPerHeld = 0;
    double threadsPerSocket = 0;
    bool atTheMargin = false;
    double refusalsPerSecond = 0;
    double cpuPerRefusalUs = 0;
    double cpuShareRefusing = 0;
};

RunResult Run(int run, int connections, const std::string& program, rlim_t hardLimit, const PidsCgroup* tasks)
{
    RunResult result;
    ChildProgram child;
    std::string why;
    if (!child.Start(program, {.softDescriptorLimit = ProgramSoftLimit,
                                 .hardDescriptorLimit = hardLimit,
                                 .environment = {"QT_LOGGING_RULES=dirlako.transcript.debug=true",
                                                 "QT_FORCE_STDERR_LOGGING=1"},
                                 .pipeStandardError = true}, &why)) {
        std::printf("  run %d: cannot start %s: %s\n", run, program.c_str(), why.c_str());
        return result;
    }
    if (!child.WaitSettled(QuietMs, SettleBoundMs)) {
        std::printf("  run %d: the program did not come up listening on %d\n", run, ProgramPort);
        return result;
    }
    const int threads0 = child.Threads(), descriptors0 = child.Descriptors(), sockets0 = child.Sockets();
    const std::string limits = DescriptorLimits(child.Pid());
    ::fcntl(child.StandardError(), F_SETFL, O_NONBLOCK);
    ErrorLines transcript(child.StandardError());

    Clients clients;
    clients.Open(connections);

    // Settled: everything accepted and each open client held, or nothing moving any more.
    int threads = 0, descriptors = 0, queue = 0;
    const double end = NowMs() + SettleBoundMs;
    double quietSince = NowMs();
    for (;;) {
        const int t = child.Threads(), d = child.Descriptors(), q = AcceptQueue(ProgramPort);
        if (t != threads || d != descriptors || q != queue) {
            threads = t;
            descriptors = d;
            queue = q;
            quietSince = NowMs();
        }
        if (q == 0 && t - threads0 == int(clients.fds.size()) - clients.Ended())
            break;
        if (NowMs() - quietSince > QuietMs || NowMs() > end || t < 0)
            break;
        ::usleep(20000);
    }
    const long tasksHeld = tasks ? tasks->Current() : -1;
    const int sockets = child.Sockets() - sockets0;
    const int ended = clients.Ended();
    result.held = threads - threads0;
    result.descriptorsPerHeld = result.held > 0 ? double(descriptors - descriptors0) / result.held : 0;
    result.threadsPerSocket = sockets > 0 ? double(result.held) / sockets : 0;

    const double cpu0 = child.CpuSeconds(), wall0 = NowMs();
    ::usleep(QuietMs * 1000);
    const double cpuShare = (child.CpuSeconds() - cpu0) / ((NowMs() - wall0) / 1000.0);

    const Outcome further = BoundedExchange(ProgramPort, Frame("flood", "one more"), 10000);

    // At the margin: what refusing costs.
    result.atTheMargin = result.held < clients.connected;
    Refusals refusals;
    if (result.atTheMargin) {
        const double cpu1 = child.CpuSeconds();
        refusals = RefuseFor(RefusingMs);
        const double cpu = child.CpuSeconds() - cpu1;
        result.refusalsPerSecond = refusals.refused / refusals.seconds;
        result.cpuShareRefusing = cpu / refusals.seconds;
        result.cpuPerRefusalUs = refusals.refused > 0 ? 1e6 * cpu / refusals.refused : 0;
    }

    // Lines over the last connections held, each its own frame.
    std::vector<int> held;
    const int lines = tasks ? TaskLimitLines : MarginLines;
    for (auto fd = clients.fds.rbegin(); fd != clients.fds.rend() && int(held.size()) < lines; ++fd)
        if (!EndedWithin(*fd, 0))
            held.push_back(*fd);
    int replies = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        const QByteArray frame = Frame("flood", "held " + QByteArray::number(qulonglong(i)));
        char reply[16];
        ssize_t got = 0;
        if (::send(held[i], frame.constData(), size_t(frame.size()), MSG_NOSIGNAL) == frame.size()) {
            ::fcntl(held[i], F_SETFL, 0);
            const timeval bound{10, 0};
            ::setsockopt(held[i], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            got = ::recv(held[i], reply, sizeof reply, MSG_WAITALL);
        }
        replies += got == 16 && QByteArray(reply, 16) == frame::Reply() ? 1 : 0;
        if (tasks)
            ::usleep(TaskLimitLineGapMs * 1000);
    }
    const int shown = transcript.WaitFor("dirlako.transcript: flood > held ", int(held.size()), LinesBoundMs);
    ::usleep(AliveAfterLinesMs * 1000);
    const bool aliveAfterLines = child.Running();

    clients.CloseAll();
    const double releaseEnd = NowMs() + ReleaseBoundMs;
    int threads1 = child.Threads(), descriptors1 = child.Descriptors();
    while ((threads1 != threads0 || descriptors1 != descriptors0) && NowMs() < releaseEnd) {
        ::usleep(20000);
        threads1 = child.Threads();
        descriptors1 = child.Descriptors();
    }
    const bool released = threads1 == threads0 && descriptors1 == descriptors0;
    const Outcome resumed = BoundedExchange(ProgramPort, Frame("flood", "after"), 10000);
    const ChildProgram::Ending ending = child.Terminate(30000);

    std::printf("  run %d: program's descriptor limit %s; held %d of %d attempted (connected %d, refused or reset %d, "
                "pending %d; ended by the program %d, accept queue %d)\n",
                run, limits.c_str(), result.held, connections, clients.connected, clients.failed, clients.pending,
                ended, queue);
    std::printf("         %.2f descriptors per held connection, %.2f threads per accepted socket (%d sockets); "
                "CPU while holding %.1f%% of one core\n",
                result.descriptorsPerHeld, result.threadsPerSocket, sockets, 100 * cpuShare);
    if (tasks)
        std::printf("         tasks in the cgroup while they are held: %ld\n", tasksHeld);
    std::printf("         a further exchange while they are held: %s\n", OutcomeName(further));
    if (result.atTheMargin)
        std::printf("         at the margin: %d refused in %.1f s (%.0f/s; %d taken instead, %d not connected), CPU "
                    "%.1f%% of one core, %.0f us per refusal\n",
                    refusals.refused, refusals.seconds, result.refusalsPerSecond, refusals.taken,
                    refusals.notConnected, 100 * result.cpuShareRefusing, result.cpuPerRefusalUs);
    else
        std::printf("         not at the margin: every connection held\n");
    std::printf("         %zu lines over the last connections held: %d replied, %d shown; the program %s 3 s later\n",
                held.size(), replies, shown, aliveAfterLines ? "still runs" : "has ENDED");
    std::printf("         after the clients closed: threads %d, descriptors %d (baseline %d, %d): %s; "
                "a further exchange: %s\n",
                threads1, descriptors1, threads0, descriptors0,
                released ? "back to the baseline" : "NOT back to the baseline", OutcomeName(resumed));
    std::printf("         %s\n", Describe(ending).c_str());
    result.ok = released && !ending.early && ending.exited && ending.code == 0 && aliveAfterLines
                && replies == int(held.size()) && shown == int(held.size()) && resumed == Outcome::Replied
                && (!result.atTheMargin || refusals.refused > 0);
    return result;
}

} // namespace

int main(int argc, char* argv[])
{
    const char* network = StartProgramBenchmark();
    if (!network)
        return 2;
    int connections = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string program = argc > 3 ? argv[3] : BuiltProgram();
    const rlim_t hardLimit = argc > 4 ? rlim_t(std::strtoul(argv[4], nullptr, 10)) : 0;
    const long taskLimit = argc > 5 ? std::atol(argv[5]) : 0;
    std::unique_ptr<PidsCgroup> tasks;
    if (taskLimit > 0) {
        tasks = std::make_unique<PidsCgroup>();
        if (!tasks->IsValid() || !tasks->Enter(::getpid()) || !tasks->SetMax(taskLimit)) {
            std::printf("no task limit to be had: %s\n",
                        tasks->IsValid() ? "cannot move into the cgroup" : tasks->Reason().constData());
            return 2;
        }
    }
    if (connections > MaxConnections || connections < 1) {
        std::printf("connections must be 1 to %d (threads are shared on this machine)\n", MaxConnections);
        return 2;
    }
    const rlim_t own = RaiseOwnDescriptorLimit();
    if (rlim_t(connections) + 64 > own) {
        connections = int(own) - 64;
        std::printf("this process may open %lu descriptors: %d connections\n", (unsigned long)own, connections);
    }
    std::printf("flood: %s, soft descriptor limit %lu at its start (hard: %s), %d idle connections, %d runs, %s%s\n",
                program.c_str(), (unsigned long)ProgramSoftLimit,
                hardLimit ? std::to_string(hardLimit).c_str() : "the machine's", connections, runs, network,
                taskLimit > 0 ? (", in a pids cgroup with pids.max " + std::to_string(taskLimit)).c_str() : "");
    std::vector<double> held, perHeld, perSocket, refusalsPerSecond, cpuPerRefusal, cpuRefusing;
    bool ok = true;
    for (int r = 1; r <= runs; ++r) {
        const RunResult result = Run(r, connections, program, hardLimit, tasks.get());
        ok = ok && result.ok;
        held.push_back(result.held);
        perHeld.push_back(result.descriptorsPerHeld);
        perSocket.push_back(result.threadsPerSocket);
        if (result.atTheMargin) {
            refusalsPerSecond.push_back(result.refusalsPerSecond);
            cpuPerRefusal.push_back(result.cpuPerRefusalUs);
            cpuRefusing.push_back(result.cpuShareRefusing);
        }
    }
    std::printf("  median: held %.0f of %d (%.1f%%), %.2f descriptors per held connection, %.2f threads per "
                "accepted socket%s\n",
                Median(held), connections, 100 * Median(held) / connections, Median(perHeld), Median(perSocket),
                ok ? "" : "; a run did NOT end clean (see above)");
    if (!refusalsPerSecond.empty())
        std::printf("  median at the margin: %.0f refusals/s, CPU %.1f%% of one core, %.0f us per refusal\n",
                    Median(refusalsPerSecond), 100 * Median(cpuRefusing), Median(cpuPerRefusal));
    return ok ? 0 : 1;
}
