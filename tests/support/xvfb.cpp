#include "xvfb.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long the server has to tell its display number.
constexpr int StartBound = 10000;

} // namespace

Xvfb::Xvfb()
{
    // Made before any thread of the test: only the server inherits the write end, on
    // which it writes the display number.
    int pipe[2];
    if (::pipe(pipe) != 0)
        return;
    ::fcntl(pipe[0], F_SETFD, FD_CLOEXEC);
    QByteArray writeEnd = QByteArray::number(pipe[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), writeEnd.data(),
                    const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>("800x600x24"),
                    const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), nullptr};
    if (posix_spawnp(&FPid, "Xvfb", &actions, nullptr, argv, environ) != 0)
        FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    QByteArray number;
    pollfd ready{pipe[0], POLLIN, 0};
    while (FPid > 0 && !number.endsWith('\n') && ::poll(&ready, 1, StartBound) == 1) {
        char buffer[16];
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, n);
    }
    ::close(pipe[0]);
    if (number.endsWith('\n'))
        FDisplay = ':' + number.trimmed();
}

Xvfb::~Xvfb()
{
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGTERM);
    int status;
    while (::waitpid(FPid, &status, 0) < 0 && errno == EINTR) {
    }
}
