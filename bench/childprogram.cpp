/*
 * Runs a program under test as a child process and watches it from outside. Start forks and execs
 * it, the /proc readers and WaitSettled observe it, and Terminate ends it and tells how. They
 * share FPid, FStatus and FEnded: the waitpid that reaps the child fills FStatus, and FEnded then
 * keeps later calls from waiting for that pid or signalling it. PortListened, AcceptQueue and
 * BoundedExchange work from a port number alone, without a ChildProgram. NowMs is the clock behind
 * the timed waits.
 */
#include "bench/childprogram.h"

#include "protocol/frame.h"
#include "tests/support/ownnamespaces.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// Entries of a /proc folder, without . and ..; -1 when it cannot be read.
int CountEntries(const std::string& folder)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++n;
    ::closedir(d);
    return n;
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The variable's name in "NAME=value".
std::string NameOf(const std::string& assignment)
{
    return assignment.substr(0, assignment.find('='));
}

// The rows of /proc/net/tcp whose local port is port, as (state, rx_queue).
std::vector<std::pair<int, int>> TcpRows(int port)
{
    // The kernel prints ports in hexadecimal, hence %X: the 1A37 in the sample row below is port
    // 6711. A row that does not yield all eight values is passed over, and a file that cannot be
    // opened gives no rows.
    std::vector<std::pair<int, int>> rows;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        // "  0: 00000000:1A37 00000000:0000 0A 00000000:00000000 ..."
        unsigned address = 0, local = 0, remote = 0, remotePort = 0, state = 0, tx = 0, rx = 0;
        int slot = 0;
        if (std::sscanf(line.c_str(), " %d: %X:%X %X:%X %X %X:%X", &slot, &address, &local, &remote, &remotePort,
                        &state, &tx, &rx)
                == 8
            && int(local) == port)
            rows.emplace_back(int(state), int(rx));
    }
    return rows;
}

constexpr int TcpListen = 0x0A;

} // namespace

ChildProgram::~ChildProgram()
{
    // Once the child has been reaped its pid may belong to another process, so nothing is
    // signalled after FEnded.
    if (FPid > 0 && !FEnded) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
    if (FStandardError >= 0)
        ::close(FStandardError);
}

bool ChildProgram::Start(const std::string& path, const ChildOptions& options, std::string* why)
{
    // Everything the child needs is made before the fork: after it, the child only calls what
    // is safe in a copy of a process that may have threads.
    std::vector<std::string> assignments = options.environment;
    assignments.push_back("QT_QPA_PLATFORM=offscreen");
    // No session bus: the lines of a benchmark are no news for the desktop of whoever runs it.
    // No system bus unless the benchmark gives one: a benchmark's copy is not announced on the
    // machine's network.
    if (std::none_of(assignments.begin(), assignments.end(),
                     [](const std::string& a) { return NameOf(a) == "DBUS_SYSTEM_BUS_ADDRESS"; }))
        assignments.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/dev/null/no-bus");
    assignments.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null/no-bus");
    // Inherited variables that are also set here are left out, so that the program does not find
    // two entries of one name. With "HOME=/tmp" in the options, the benchmark's own HOME is
    // dropped.
    std::vector<std::string> names;
    for (const std::string& a : assignments)
        names.push_back(NameOf(a));
    std::vector<std::string> inherited;
    for (char** e = environ; *e; ++e)
        if (std::find(names.begin(), names.end(), NameOf(*e)) == names.end())
            inherited.emplace_back(*e);
    // envp points into the strings of inherited and assignments, so neither vector may change from
    // here until the exec.
    std::vector<char*> envp;
    for (std::string& s : inherited)
        envp.push_back(s.data());
    for (std::string& s : assignments)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = path;
    char* argv[] = {program.data(), nullptr};

    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (options.hardDescriptorLimit)
        limit.rlim_max = std::min(options.hardDescriptorLimit, limit.rlim_max);
    // The hard limit is settled first because setrlimit refuses a soft limit above it. With a
    // current soft limit of 1024 and a requested hard limit of 512, both become 512.
    limit.rlim_cur = std::min(options.softDescriptorLimit ? options.softDescriptorLimit : limit.rlim_cur, limit.rlim_max);

    int pipeEnds[2] = {-1, -1};
    if (options.pipeStandardError && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Closed by a successful exec; otherwise the child writes its errno into it.
    int execCheck[2] = {-1, -1};
    if (::pipe2(execCheck, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const int nullIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Noted before the fork, so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        *why = std::string("fork: ") + std::strerror(errno);
        for (int fd : {nullIn, execCheck[0], execCheck[1], pipeEnds[0], pipeEnds[1]})
            if (fd >= 0)
                ::close(fd);
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after the prctl. One that ended between
        // fork and prctl shows as a changed parent pid.
        if (::getppid() != parent)
            ::_exit(127); // the benchmark is gone already
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::dup2(nullIn, 0);
        // A copy made by dup2 does not carry O_CLOEXEC, so standard error stays open across the
        // exec while the pipe's original descriptors close.
        if (pipeEnds[1] >= 0)
            ::dup2(pipeEnds[1], 2);
        ::execve(program.c_str(), argv, envp.data());
        // execve returns only on failure. _exit then skips the exit handlers and stdio buffers
        // copied from the benchmark, which would otherwise run and be flushed twice.
        const int error = errno;
        [[maybe_unused]] ssize_t n = ::write(execCheck[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(nullIn);
    ::close(execCheck[1]);
    // The parent must give up its own writing ends: while it held them, a reader of either pipe
    // would never see the end of the data.
    if (pipeEnds[1] >= 0)
        ::close(pipeEnds[1]);
    FPid = pid;
    FStandardError = pipeEnds[0];
    int error = 0;
    ssize_t n;
    // Blocks until the exec is decided: 0 bytes mean that it closed the pipe by succeeding, and an
    // int is the errno of its failure.
    while ((n = ::read(execCheck[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(execCheck[0]);
    // FPid is already set here, so a child whose exec failed is still reaped by Running, Terminate
    // or the destructor.
    if (n > 0) {
        *why = "exec " + path + ": " + std::strerror(error);
        return false;
    }
    return true;
}

bool ChildProgram::Running()
{
    // WNOHANG makes this a poll: 0 means that the child still runs. The call that returns the pid
    // also reaps the child, and its status can be had only once, so it is kept in FStatus for
    // Terminate.
    if (FPid > 0 && !FEnded && ::waitpid(FPid, &FStatus, WNOHANG) == FPid)
        FEnded = true;
    return FPid > 0 && !FEnded;
}

int ChildProgram::Threads() const
{
    return CountEntries("/proc/" + std::to_string(FPid) + "/task");
}

int ChildProgram::Descriptors() const
{
    return CountEntries("/proc/" + std::to_string(FPid) + "/fd");
}

int ChildProgram::Sockets() const
{
    const std::string folder = "/proc/" + std::to_string(FPid) + "/fd";
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return -1;
    int n = 0;
    char target[64];
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // A socket's link reads like "socket:[12345]". Only the first seven characters are
        // compared, so a longer target cut off by the buffer does no harm.
        const ssize_t k = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (k > 0 && std::strncmp(target, "socket:", 7) == 0)
            ++n;
    }
    ::closedir(d);
    return n;
}

long ChildProgram::ResidentKiB() const
{
    std::istringstream status(ReadWhole("/proc/" + std::to_string(FPid) + "/status"));
    std::string line;
    // A line such as "VmRSS:   20480 kB" gives 20480: strtol skips the blanks and stops at the
    // unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double ChildProgram::CpuSeconds() const
{
    const std::string stat = ReadWhole("/proc/" + std::to_string(FPid) + "/stat");
    // The program's name stands in parentheses and may itself contain blanks or a ')', so the
    // fields are counted from the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // The first word read is field 3, so i carries the field's own number. With utime 250 and
    // stime 50 at 100 ticks a second, the result is 3 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14)
            ticks += std::strtod(field.c_str(), nullptr);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

bool ChildProgram::WaitSettled(int quietMs, int boundMs)
{
    const double end = NowMs() + boundMs;
    // Listening comes first: a program that is still starting can hold its counts steady for a
    // while and would look settled too early.
    while (!PortListened(ProgramPort)) {
        if (NowMs() > end || !Running())
            return false;
        ::usleep(10000);
    }
    int threads = Threads(), descriptors = Descriptors();
    double since = NowMs();
    // Each change restarts the quiet time, but not the overall bound. With quietMs 500, a thread
    // that appears after 480 ms means another 500 ms of waiting.
    while (NowMs() - since < quietMs) {
        if (NowMs() > end || threads < 0)
            return false;
        ::usleep(20000);
        const int t = Threads(), d = Descriptors();
        if (t != threads || d != descriptors) {
            threads = t;
            descriptors = d;
            since = NowMs();
        }
    }
    return true;
}

ChildProgram::Ending ChildProgram::Terminate(int boundMs)
{
    Ending ending;
    if (FPid <= 0)
        return ending;
    // Asked before the signal is sent, so that a program that ended by itself is not taken for one
    // that obeyed SIGTERM.
    ending.early = !Running();
    if (!ending.early) {
        ::kill(FPid, SIGTERM);
        const double end = NowMs() + boundMs;
        while (Running() && NowMs() < end)
            ::usleep(10000);
        // FEnded is still false only when the bound ran out. SIGKILL cannot be caught or ignored,
        // so the waitpid after it needs no bound.
        if (!FEnded) {
            ending.killed = true;
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &FStatus, 0);
            FEnded = true;
        }
    }
    if (WIFEXITED(FStatus)) {
        ending.exited = true;
        ending.code = WEXITSTATUS(FStatus);
    } else if (WIFSIGNALED(FStatus)) {
        ending.signal = WTERMSIG(FStatus);
    }
    return ending;
}

bool PortListened(int port)
{
    // Connections on the same local port have rows of their own, so the state has to be checked as
    // well.
    for (const auto& [state, rx] : TcpRows(port))
        if (state == TcpListen)
            return true;
    return false;
}

int AcceptQueue(int port)
{
    // For a listening socket the rx_queue column holds the number of connections not yet accepted,
    // not bytes.
    for (const auto& [state, rx] : TcpRows(port))
        if (state == TcpListen)
            return rx;
    return -1;
}

Outcome BoundedExchange(int port, const QByteArray& frame, int boundMs, bool* frameSent)
{
    if (frameSent)
        *frameSent = false;
    // One deadline serves the whole exchange: with boundMs 1000, a connect that takes 300 ms
    // leaves 700 ms for sending and receiving together.
    const double end = NowMs() + boundMs;
    auto waitFor = [&](int fd, short events) {
        for (;;) {
            const int left = int(end - NowMs());
            if (left <= 0)
                return false;
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, left);
            // An error or hang-up also counts as ready; the socket call that follows reports what
            // happened.
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Outcome::NotConnected;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS)
            return Outcome::NotConnected;
        // A non-blocking connect is finished once the socket is writable, whether it succeeded or
        // not; SO_ERROR tells which.
        if (!waitFor(fd, POLLOUT))
            return Outcome::TimedOut;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return Outcome::NotConnected;
    }
    for (qsizetype sent = 0; sent < frame.size();) {
        const ssize_t n = ::send(fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT))
                return Outcome::TimedOut;
            continue;
        }
        return Outcome::Ended;
    }
    // The kernel has taken the whole frame by now; the program need not have read it.
    if (frameSent)
        *frameSent = true;
    const QByteArray expected = frame::Reply();
    QByteArray reply;
    char buffer[64];
    // The reply may come in pieces. Bytes beyond the expected length that arrive with it stay in
    // reply, and the comparison then gives OtherReply.
    while (reply.size() < expected.size()) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLIN))
                return Outcome::TimedOut;
            continue;
        }
        return Outcome::Ended;
    }
    return reply == expected ? Outcome::Replied : Outcome::OtherReply;
}

const char* OutcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Replied:
        return "replied";
    case Outcome::OtherReply:
        return "other reply";
    case Outcome::NotConnected:
        return "not connected";
    case Outcome::Ended:
        return "ended without a reply";
    case Outcome::TimedOut:
        return "timed out";
    }
    return "?";
}

rlim_t RaiseOwnDescriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Read back after the attempt, so the result is the limit in force even if setrlimit failed.
    return limit.rlim_cur;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // For 4, 1, 3, 2 the sorted middle pair is 2 and 3, which gives 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double NowMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

const char* StartProgramBenchmark()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread: the network namespace is the process's.
    std::string why;
    if (EnterOwnNetwork(&why))
        return "in a network namespace of its own";
    // Without a namespace of its own, the benchmark could reach some other program that already
    // listens on this port.
    if (PortListened(ProgramPort)) {
        std::printf("port %d is taken here and no network namespace could be made (%s): run this as root, or "
                    "where the port is free (ip netns exec <namespace> ...)\n",
                    ProgramPort, why.c_str());
        return nullptr;
    }
    return "in this network namespace";
}

std::string BuiltProgram()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "dirlako";
    // readlink writes no terminating zero, so the length comes from n.
    std::string path(self, size_t(n));
    // Two cuts at the last slash: /b/bench/x becomes /b/bench, then /b, and the result is
    // /b/dirlako.
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/dirlako";
}

std::string Describe(const ChildProgram::Ending& ending)
{
    char text[160];
    // Tested first because an early ending also has exited or signal filled in.
    if (ending.early)
        std::snprintf(text, sizeof text, "the program had ended BEFORE the SIGTERM (%s %d): the run does not count",
                      ending.exited ? "exit code" : "signal", ending.exited ? ending.code : ending.signal);
    else if (ending.exited)
        std::snprintf(text, sizeof text, "SIGTERM: exit code %d%s", ending.code, ending.code == 0 ? "" : " (expected 0)");
    else
        std::snprintf(text, sizeof text, "SIGTERM: %s (signal %d; expected exit code 0)",
                      ending.killed ? "did not end within 30 s, killed" : "ended by a signal", ending.signal);
    return text;
}
