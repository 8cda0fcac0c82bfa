/*
 * Spawns a program with its output sent to a log, waits if asked for a line that it writes on a
 * pipe, and later ends and reaps it. The constructor does the whole start and reports failure only
 * through the pid and the ready flag. Stop() may be called again without effect.
 */
#include "tests/support/daemon.h"

#include <QDeadlineTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// A line from fd, within the bound; empty when none came.
QByteArray ReadLine(int fd, QDeadlineTimer deadline)
{
    QByteArray line;
    pollfd ready{fd, POLLIN, 0};
    // Each poll gets only what remains of the bound, so a line that comes in pieces cannot stretch
    // it.
    while (!line.contains('\n') && !deadline.hasExpired() && ::poll(&ready, 1, int(deadline.remainingTime())) == 1) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, n);
    }
    return line.contains('\n') ? line.left(line.indexOf('\n')) : QByteArray();
}

} // namespace

Daemon::Daemon(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
               const QString& log)
{
    // The write end of the pipe is closed on exec everywhere but in this program's child,
    // which gets it under its own number; no other child of the test holds it.
    int pipe[2] = {-1, -1};
    const bool readyLine = std::any_of(arguments.begin(), arguments.end(),
                                       [](const QString& a) { return a.contains(QStringLiteral("{fd}")); });
    if (readyLine && ::pipe2(pipe, O_CLOEXEC) != 0)
        return;

    std::vector<QByteArray> argumentBytes{QFile::encodeName(program)};
    for (QString argument : arguments)
        argumentBytes.push_back(argument.replace(QStringLiteral("{fd}"), QString::number(pipe[1])).toLocal8Bit());
    // argv only borrows the bytes, so argumentBytes must stay alive and unchanged until the spawn.
    std::vector<char*> argv;
    for (QByteArray& a : argumentBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> environmentBytes;
    std::vector<char*> envp;
    if (!environment.isEmpty()) {
        for (const QString& variable : environment.toStringList())
            environmentBytes.push_back(variable.toLocal8Bit());
        for (QByteArray& v : environmentBytes)
            envp.push_back(v.data());
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray logFile = log.isEmpty() ? QByteArray("/dev/null") : QFile::encodeName(log);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Actions run in the order added: 1 is the log by now, so 2 shares its open file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (readyLine)
        posix_spawn_file_actions_adddup2(&actions, pipe[1], pipe[1]); // clears close-on-exec
    if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), envp.empty() ? environ : envp.data()) != 0)
        FPid = -1;
    posix_spawn_file_actions_destroy(&actions);

    // The parent's write end is closed before reading; otherwise a program that ends without a
    // line would give no end of file, and the read would wait out the whole bound.
    if (readyLine) {
        ::close(pipe[1]);
        if (FPid > 0)
            FReadyLine = ReadLine(pipe[0], QDeadlineTimer(Bound));
        ::close(pipe[0]);
        FReady = !FReadyLine.isEmpty();
    } else {
        FReady = FPid > 0;
    }
}

void Daemon::Stop()
{
    if (FPid <= 0)
        return;
    const pid_t pid = FPid;
    // Cleared first, so that a second call, such as the destructor's, does not signal a pid that
    // was reaped and may by then belong to another process.
    FPid = -1;
    // A descriptor that becomes readable when the process ends: a wait with a bound.
    const int handle = int(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    pollfd ended{handle, POLLIN, 0};
    // Without a handle there is nothing to wait on, so SIGKILL follows SIGTERM at once. The pid is
    // still this child's, since only the waitpid below frees it.
    if (handle < 0 || ::poll(&ended, 1, Bound) != 1)
        ::kill(pid, SIGKILL);
    if (handle >= 0)
        ::close(handle);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}
