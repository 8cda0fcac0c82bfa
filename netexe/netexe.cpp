// NET.EXE: the network messenger command installed in the system root's WINNT/SYSTEM32.
//
//   NET.EXE SEND name message words...
//
// delivers "message words..." (the words joined by single spaces) to the user of machine
// name through the messenger protocol, with Samba's "smbclient -M name" as the client: the
// message goes to smbclient's standard input and smbclient's exit status is ours. Sub-commands
// are matched without regard to case, as the system's own command does. Anything else gets a
// usage line and exit status 1.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

int Send(const std::string& name, const std::string& message)
{
    const std::string smbclient = FindOnPath("smbclient");
    if (smbclient.empty()) {
        std::fprintf(stderr, "smbclient is not installed; cannot deliver the message to %s\n", name.c_str());
        return 1;
    }

    int input[2];
    if (pipe(input) != 0) {
        std::perror("NET.EXE: pipe");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[0]);
    posix_spawn_file_actions_addclose(&actions, input[1]);

    std::string option = "-M";
    std::string target = name;
    char* argv[] = {const_cast<char*>("smbclient"), option.data(), target.data(), nullptr};
    pid_t pid;
    const int error = posix_spawn(&pid, smbclient.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (error != 0) {
        close(input[1]);
        std::fprintf(stderr, "NET.EXE: cannot start %s: %s\n", smbclient.c_str(), std::strerror(error));
        return 1;
    }

    // smbclient may stop reading early (it cannot reach name); its exit status says so.
    std::signal(SIGPIPE, SIG_IGN);
    WriteAll(input[1], message);
    close(input[1]);

    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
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
