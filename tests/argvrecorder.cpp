// A stand-in for a started program: records what it was started with, for the tests of the
// process starter and of the nudge. No Qt, so that it starts fast and inherits nothing of it.
//
// Writes <$DIRLAKO_RECORD_DIR>/<its pid>, a series of zero-terminated fields: its current
// folder, its open descriptors (as "0 1 2"), its soft descriptor limit, its blocked and its
// ignored signals (the SigBlk and SigIgn masks of /proc/self/status, "<blocked> <ignored>"),
// then every argument from argv[0] on. The file
// appears whole (written beside and renamed). If $DIRLAKO_HOLD_FIFO is set, it then opens that
// FIFO and reads it to the end before it exits, so a test can keep it running.

#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <climits>
#include <sys/resource.h>

static std::string SignalMasks()
{
    std::string blocked = "?", ignored = "?", line;
    std::ifstream status("/proc/self/status");
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0)
            blocked = line.substr(line.find_first_not_of(" \t", 7));
        else if (line.rfind("SigIgn:", 0) == 0)
            ignored = line.substr(line.find_first_not_of(" \t", 7));
    }
    return blocked + ' ' + ignored;
}

static std::string OpenDescriptors()
{
    std::string list;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return "?";
    const int own = dirfd(folder);
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        if (!list.empty())
            list += ' ';
        list += entry->d_name;
    }
    closedir(folder);
    return list;
}

int main(int argc, char* argv[])
{
    const char* dir = std::getenv("DIRLAKO_RECORD_DIR");
    if (!dir)
        return 2;
    char cwd[PATH_MAX];
    std::string record = getcwd(cwd, sizeof cwd) ? cwd : "?";
    record += '\0';
    record += OpenDescriptors();
    record += '\0';
    rlimit limit{};
    record += getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::to_string(limit.rlim_cur) : "?";
    record += '\0';
    record += SignalMasks();
    record += '\0';
    for (int i = 0; i < argc; ++i) {
        record += argv[i];
        record += '\0';
    }

    const std::string path = std::string(dir) + '/' + std::to_string(getpid());
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, record.data(), record.size()) != ssize_t(record.size()) || close(fd) != 0)
        return 3;
    if (rename(part.c_str(), path.c_str()) != 0)
        return 4;

    if (const char* fifo = std::getenv("DIRLAKO_HOLD_FIFO")) {
        const int hold = open(fifo, O_RDONLY | O_CLOEXEC);
        char buffer[64];
        while (hold >= 0 && read(hold, buffer, sizeof buffer) > 0) {
        }
    }
    return 0;
}
