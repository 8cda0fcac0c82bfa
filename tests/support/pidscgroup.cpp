/*
 * Makes a cgroup below the one this process is in, so that a test can limit how many tasks its
 * members may have. The constructor finds the hierarchy in /proc/self/cgroup, makes the pids
 * controller available, clears old groups and creates a folder named by the pid. The first step
 * that fails leaves a reason and an empty folder name, which the other methods take as invalid.
 * The destructor empties the group before removing it, as the kernel requires.
 */
#include "tests/support/pidscgroup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

QByteArray ReadAll(const QByteArray& path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Written in one write, as the cgroup files want it; errno tells why it failed.
bool WriteText(const QByteArray& path, const QByteArray& text)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    return file.write(text) == text.size();
}

} // namespace

PidsCgroup::PidsCgroup()
{
    QByteArray base, path;
    // Lines read hierarchy:controllers:path. "4:pids:/a" is the v1 hierarchy and ends the search,
    // while "0::/a" is v2 and lets a later v1 line replace it. Joining from the third field on
    // keeps colons within the path.
    for (const QByteArray& line : ReadAll("/proc/self/cgroup").split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3)
            continue;
        if (fields[1].split(',').contains("pids")) {
            base = "/sys/fs/cgroup/pids";
            path = fields.mid(2).join(':');
            break;
        }
        if (fields[0] == "0" && fields[1].isEmpty()
            && ReadAll("/sys/fs/cgroup/cgroup.controllers").split(' ').contains("pids")) {
            base = "/sys/fs/cgroup";
            path = fields.mid(2).join(':');
        }
    }
    if (base.isEmpty()) {
        FReason = "this process is in no pids cgroup (v1 pids hierarchy or v2 with the pids controller)";
        return;
    }
    FParent = base + (path == "/" ? QByteArray() : path.trimmed());
    const bool v2 = base == "/sys/fs/cgroup";
    // In v2 a child group gets pids files only when its parent lists the controller in
    // cgroup.subtree_control.
    if (v2 && !ReadAll(FParent + "/cgroup.subtree_control").contains("pids")
        && !WriteText(FParent + "/cgroup.subtree_control", "+pids")) {
        FReason = "cannot hand the pids controller down from " + FParent + ": " + std::strerror(errno);
        return;
    }
    // Groups left by a test that was killed before it could remove its own, now empty.
    const QDir parent(QString::fromLocal8Bit(FParent));
    // rmdir fails on a group that still has members, so those stay.
    for (const QString& stale : parent.entryList({QStringLiteral("dirlako-test-*")}, QDir::Dirs))
        ::rmdir(QFile::encodeName(parent.filePath(stale)).constData());
    const QByteArray folder = FParent + "/dirlako-test-" + QByteArray::number(::getpid());
    // EEXIST is accepted: the folder carries this process's pid, so it can be a leftover of an
    // earlier process with the same number.
    if (::mkdir(folder.constData(), 0755) != 0 && errno != EEXIST) {
        FReason = "cannot make a cgroup under " + FParent + ": " + std::strerror(errno);
        return;
    }
    if (!QFileInfo::exists(QString::fromLocal8Bit(folder + "/pids.max"))) {
        ::rmdir(folder.constData());
        FReason = folder + " has no pids.max";
        return;
    }
    // Set last, so that IsValid() holds only after every step has succeeded.
    FFolder = folder;
}

PidsCgroup::~PidsCgroup()
{
    if (FFolder.isEmpty())
        return;
    // The kernel takes one pid per write, and rmdir works only once the group has no members.
    for (const QByteArray& pid : ReadAll(FFolder + "/cgroup.procs").split('\n'))
        if (!pid.isEmpty())
            WriteText(FParent + "/cgroup.procs", pid);
    ::rmdir(FFolder.constData());
}

bool PidsCgroup::Enter(pid_t pid)
{
    return IsValid() && WriteText(FFolder + "/cgroup.procs", QByteArray::number(pid));
}

QByteArray PidsCgroup::EnterAndShowTheLimitBites()
{
    if (!IsValid())
        return FReason;
    if (!Enter(::getpid()))
        return "cannot move this process into " + FFolder;
    // With one task in the group the limit becomes 1, so the thread below would be the second and
    // its start must fail.
    if (!SetMax(Current()))
        return "cannot set pids.max of " + FFolder;
    try {
        std::thread([] {}).join();
    } catch (const std::system_error&) {
        return {};
    }
    return "a pids.max of the tasks there are does not keep a thread from starting here";
}

bool PidsCgroup::SetMax(long max)
{
    return IsValid() && WriteText(FFolder + "/pids.max", max == NoLimit ? QByteArray("max") : QByteArray::number(qlonglong(max)));
}

long PidsCgroup::Current() const
{
    bool ok = false;
    // The file holds a number and a newline, such as "3\n". Unreadable or empty content fails the
    // conversion and gives -1.
    const long current = long(ReadAll(FFolder + "/pids.current").trimmed().toLongLong(&ok));
    return ok ? current : -1;
}
