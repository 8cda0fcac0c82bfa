// NET.EXE: the network messenger command installed in the system root's WINNT/SYSTEM32.
//
//   NET.EXE SEND name message words...
//
// delivers "message words..." (the words joined by single spaces) to the user of machine
// name through the messenger protocol, with Samba's "smbclient -M name" as the client: the
// message goes to smbclient's standard input and smbclient's exit status is ours. What
// smbclient writes is its talk to a person at a terminal ("Type your message, ending it with a
// Control-D") and, when it fails, why: NET.EXE keeps it, writes nothing when the message went,
// and one line on standard error when it did not, with smbclient's reason. Sub-commands are
// matched without regard to case, as the system's own command does. Anything else gets a
// usage line and exit status 1.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool SameWord(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

int Usage()
{
    std::fputs("usage: NET.EXE SEND name message\n", stderr);
    return 1;
}

// The first executable "name" in a folder of PATH, as execvp() would find it; empty if none.
std::string FindOnPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/bin:/bin";
    for (;;) {
        const std::size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        std::string candidate(folder.empty() ? std::string_view(".") : folder);
        candidate += '/';
        candidate += name;
        struct stat info;
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string_view::npos)
            return {};
        folders.remove_prefix(end + 1);
    }
}

// Writes message to input (then closes it) while reading output, until the other end closes
// output; returns what was read. Both at once, so that neither side waits on a full pipe. When
// the other end stops reading, the rest of the message is dropped.
std::string Exchange(int input, int output, std::string_view message)
{
    ::fcntl(input, F_SETFL, ::fcntl(input, F_GETFL) | O_NONBLOCK);
    std::string said;
    for (;;) {
        if (input >= 0 && message.empty()) {
            close(input);
            input = -1;
        }
        pollfd fds[2] = {{output, POLLIN, 0}, {input, POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents) {
            const ssize_t n = write(input, message.data(), message.size());
            if (n > 0)
                message.remove_prefix(std::size_t(n));
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                message = {};
        }
        if (fds[0].revents) {
            char buffer[4096];
            const ssize_t n = read(output, buffer, sizeof buffer);
            if (n > 0)
                said.append(buffer, std::size_t(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                break;
        }
    }
    if (input >= 0)
        close(input);
    return said;
}

// The lines that smbclient said, its prompt, blank lines and carriage returns left out, joined
// into one by "; ".
std::string Reason(std::string_view said)
{
    std::string reason;
    while (!said.empty()) {
        const std::size_t end = said.find('\n');
        std::string_view line = said.substr(0, end);
        said.remove_prefix(end == std::string_view::npos ? said.size() : end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line == "Type your message, ending it with a Control-D")
            continue;
        if (!reason.empty())
            reason += "; ";
        reason += line;
    }
    return reason;
}

int Send(const std::string& name, const std::string& message)
{
    const std::string smbclient = FindOnPath("smbclient");
    if (smbclient.empty()) {
        std::fprintf(stderr, "smbclient is not installed; cannot deliver the message to %s\n", name.c_str());
        return 1;
    }

    // smbclient's standard input, and one pipe for its standard output and error, so that what
    // it says comes in the order it said it.
    int input[2], output[2];
    if (pipe(input) != 0) {
        std::perror("NET.EXE: pipe");
        return 1;
    }
    if (pipe(output) != 0) {
        std::perror("NET.EXE: pipe");
        close(input[0]);
        close(input[1]);
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    for (const int fd : {input[0], input[1], output[0], output[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    std::string option = "-M";
    std::string target = name;
    char* argv[] = {const_cast<char*>("smbclient"), option.data(), target.data(), nullptr};
    pid_t pid;
    const int error = posix_spawn(&pid, smbclient.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    if (error != 0) {
        close(input[1]);
        close(output[0]);
        std::fprintf(stderr, "NET.EXE: cannot start %s: %s\n", smbclient.c_str(), std::strerror(error));
        return 1;
    }

    // smbclient may stop reading early (it cannot reach name); its exit status says so.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string said = Exchange(input[1], output[0], message);
    close(output[0]);

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "NET.EXE: cannot deliver the message to %s: waitpid: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::string reason = Reason(said);
    if (reason.empty())
        reason = WIFEXITED(status) ? "smbclient ended with status " + std::to_string(code)
                                   : "smbclient ended on signal " + std::to_string(WTERMSIG(status));
    std::fprintf(stderr, "NET.EXE: cannot deliver the message to %s: %s\n", name.c_str(), reason.c_str());
    return code;
}

} // namespace

int main(int argc, char* argv[])
{
    // A sub-command other than SEND, or SEND without a name or without a message.
    if (argc < 4 || !SameWord(argv[1], "SEND") || argv[2][0] == '\0')
        return Usage();
    std::string message = argv[3];
    for (int i = 4; i < argc; ++i) {
        message += ' ';
        message += argv[i];
    }
    return Send(argv[2], message);
}
