#pragma once
// A pids cgroup of a test's own: a child of the cgroup this process is in (v1 under the pids
// hierarchy, or v2 with its pids controller), with a task limit of the test's choosing. Whoever
// is moved in stays under that limit while the group lives; at the end every member is moved
// back to the parent and the group is removed. Needs the right to make cgroups (root).

#include <QByteArray>
#include <sys/types.h>

class PidsCgroup {
public:
    PidsCgroup();
    ~PidsCgroup();
    PidsCgroup(const PidsCgroup&) = delete;
    PidsCgroup& operator=(const PidsCgroup&) = delete;

    // Whether the group was made; if not, why not.
    bool IsValid() const { return !FFolder.isEmpty(); }
    QByteArray Reason() const { return FReason; }

    // Moves the process pid (with all its threads) in.
    bool Enter(pid_t pid);
    // Moves this process in and shows that the limit bites: with pids.max at the tasks there
    // are, a thread cannot start. Empty when it does; otherwise why not, to skip with. Leaves
    // pids.max there.
    QByteArray EnterAndShowTheLimitBites();
    // Sets pids.max (NoLimit: "max"); the tasks in the group (pids.current), or -1.
    static constexpr long NoLimit = -1;
    bool SetMax(long max);
    long Current() const;

private:
    QByteArray FFolder, FParent, FReason;
};
