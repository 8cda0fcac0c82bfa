// The task budget's count of the room a process has, against the threads that can then be
// started until one cannot: under RLIMIT_NPROC as an ordinary user, and under a pids cgroup's
// pids.max. Each case runs in a child process of its own (it changes its user, or its cgroup,
// for good), which only counts, starts threads and reports.

#include "system/taskbudget.h"
#include "tests/support/pidscgroup.h"

#include <QTest>
#include <atomic>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Room = 24;
constexpr int Bound = 1000;

struct Counts {
    long foreseen = -1;
    long started = -1;
};

// Starts threads that wait until all are released, until one cannot start (at most Bound).
long ThreadsThatStart()
{
    std::atomic<bool> release{false};
    std::vector<std::thread> threads;
    try {
        while (int(threads.size()) < Bound)
            threads.emplace_back([&release] { release.wait(false); });
    } catch (const std::system_error&) {
    }
    release = true;
    release.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    return long(threads.size());
}

// In the child: puts itself under the limit, counts, starts threads; writes what it found to out.
[[noreturn]] void Child(bool nproc, PidsCgroup& group, int out)
{
    bool ready;
    if (nproc) {
        // A user of no one else's, so that no other process takes from its room meanwhile.
        const uid_t user = uid_t(40000 + ::getpid() % 20000);
        const rlimit limit{rlim_t(Room + 1), rlim_t(Room + 1)}; // this process's own task and Room more
        ready = ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0
            && ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setresuid(user, user, user) == 0;
    } else {
        ready = group.Enter(::getpid()) && group.SetMax(group.Current() + Room);
    }
    Counts counts;
    if (ready) {
        counts.foreseen = TaskBudget::HeadroomNow();
        counts.started = ThreadsThatStart();
    }
    [[maybe_unused]] const ssize_t n = ::write(out, &counts, sizeof counts);
    ::_exit(0);
}

} // namespace

class tst_taskbudget : public QObject {
    Q_OBJECT
private slots:
    void foreseesTheThreadsThatCanStart_data();
    void foreseesTheThreadsThatCanStart();
};

void tst_taskbudget::foreseesTheThreadsThatCanStart_data()
{
    QTest::addColumn<bool>("nproc");
    QTest::newRow("RLIMIT_NPROC, an ordinary user") << true;
    QTest::newRow("a pids cgroup's pids.max") << false;
}

void tst_taskbudget::foreseesTheThreadsThatCanStart()
{
    QFETCH(bool, nproc);
    if (nproc && ::geteuid() != 0)
        QSKIP("changing to a user of its own needs root");
    PidsCgroup group;
    if (!nproc && !group.IsValid())
        QSKIP(group.Reason().constData());
    int pipe[2];
    QVERIFY(::pipe(pipe) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0)
        Child(nproc, group, pipe[1]);
    ::close(pipe[1]);
    Counts counts;
    const ssize_t n = ::read(pipe[0], &counts, sizeof counts);
    ::close(pipe[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QCOMPARE(n, ssize_t(sizeof counts));
    QVERIFY2(counts.started >= 0, "the child could not put itself under the limit");
    // The limit bites, and the count foresees it exactly.
    QCOMPARE(counts.started, long(Room));
    QCOMPARE(counts.foreseen, counts.started);
}

QTEST_GUILESS_MAIN(tst_taskbudget)
#include "tst_taskbudget.moc"
