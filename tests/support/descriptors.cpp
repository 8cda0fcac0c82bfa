/*
 * Reads the process's open descriptors from /proc/self/fd, anew at each call, and lets a test
 * lower the soft limit or use up free numbers for as long as an object lives.
 */
#include "tests/support/descriptors.h"

#include <QThreadPool>
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

template <typename F>
void ForEachOpen(F f)
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    // The listing holds a descriptor itself, which would otherwise be counted.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            f(fd);
    }
    ::closedir(folder);
}

} // namespace

int OpenDescriptorsBelow(int limit)
{
    int count = 0;
    ForEachOpen([&](int fd) { count += fd < limit ? 1 : 0; });
    return count;
}

int GapsBelowTheTop()
{
    int highest = -1, open = 0;
    ForEachOpen([&](int fd) {
        highest = std::max(highest, fd);
        ++open;
    });
    // With 0, 1, 2 and 5 open this is 5 + 1 - 4 = 2, for 3 and 4; with none open it is 0.
    return highest + 1 - open;
}

int NumberWithFreeBelow(int free)
{
    std::vector<int> open;
    ForEachOpen([&](int fd) { open.push_back(fd); });
    std::sort(open.begin(), open.end());
    // With 0, 1, 2 and 5 open and free 3, the gap at 3 and 4 gives two and number becomes 6; one
    // more is needed, so the result is 7. With free 2 the loop stops at 5 and gives 3 + 2 = 5.
    int number = 0, found = 0;
    for (int fd : open) {
        if (fd - number >= free - found)
            break;
        found += fd - number;
        number = fd + 1;
    }
    return number + (free - found);
}

int HighestOpenDescriptor()
{
    int highest = -1;
    ForEachOpen([&](int fd) { highest = std::max(highest, fd); });
    return highest;
}

int ExpectedMargin()
{
    constexpr int Post = 2, ErrorBox = 2, Refused = 1, Presence = 2, PeerName = 2;
    return QThreadPool::globalInstance()->maxThreadCount() + Post + ErrorBox + Refused + Presence + PeerName;
}

LoweredDescriptorLimit::LoweredDescriptorLimit(rlim_t soft)
{
    if (::getrlimit(RLIMIT_NOFILE, &FSaved) != 0)
        return;
    rlimit lowered = FSaved;
    // The hard limit stays as it was, so Restore() can raise the soft one again.
    lowered.rlim_cur = std::min(soft, FSaved.rlim_max);
    FLowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

void LoweredDescriptorLimit::Restore()
{
    if (FLowered)
        ::setrlimit(RLIMIT_NOFILE, &FSaved);
    FLowered = false;
}

FilledDescriptors::FilledDescriptors(int count)
{
    // open() takes the lowest free number, so gaps fill from the bottom; with a negative count
    // only a failing open() ends the loop.
    for (int fd; (count < 0 || int(FFds.size()) < count) && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        FFds.push_back(fd);
}

void FilledDescriptors::Release()
{
    for (int fd : FFds)
        ::close(fd);
    FFds.clear();
}
