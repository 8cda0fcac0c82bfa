#pragma once
// The tasks (threads and processes) that the listener's workers may take. Each connection held
// costs a thread, and a process that runs out of tasks cannot start the threads that the rest
// of it needs: the toolkit's painting among them, which then waits for good. As the descriptor
// margin does for descriptors, the workers stop short of the tasks the process can see, and
// leave a named share to the rest of the program.

#include <climits>

// Starts the threads of the toolkit's global pool, as many as it may run at once, and keeps
// them for good (no expiry): painting hands work to that pool, and a pool that had to start a
// thread while none can be made would wait for it for ever. On the user-interface thread, once
// the application object is there, before the listener counts its budget. Shrinks the pool
// first when the process cannot have that many threads and its kept-back share besides
// (TaskBudget::Reserved(peerNameThreads)).
void KeepToolkitPoolThreads(int peerNameThreads);

class TaskBudget {
public:
    // What the rest of the process may need at once beyond what it has at rest, in tasks.
    struct KeptBack {
        int lookup = 1;     // a post's host-name lookup thread
        int nudge = 3;      // the messenger command's start: the command, its reaper thread, smbclient
        int bus = 1;        // the bus connections' thread (the session and the system bus share it)
        int peerName = 0;   // the helper thread that looks a peer's address up as a name (given)
        int presence = 1;   // the lookup thread of a copy found on the network, one at a time
        int pool = 0;       // the toolkit pool's threads that are not started and kept yet
        int Total() const { return lookup + nudge + bus + peerName + presence + pool; }
    };
    // The share, with peerNameThreads for the helper that looks peers' addresses up as names:
    // the caller's to give, as the listener gives ReverseLookupThreads (platform/reverselookup.h).
    static KeptBack Reserved(int peerNameThreads);

    // What one held connection costs the machine's memory, and the share of the machine's
    // memory that all of them together may take (a sixteenth: 256 MiB, some 6,500 connections,
    // on a machine with 4 GiB). Measured on the program offscreen (Linux 6.18, glibc 2.36),
    // 2,000 idle connections in a memory cgroup of their own: 9.9 KiB resident (the worker's
    // stack pages and thread-local storage, its connection copy) and 24.7 KiB in the kernel
    // (the thread's 16 KiB kernel stack, its 5.8 KiB task and the rest), plus the accepted
    // socket's 3.5 KiB of kernel objects (TCP 2,368 bytes, its inode, file and dentry): 38 KiB.
    static constexpr long HeldConnectionBytes = 40 * 1024;
    static constexpr int MemoryShareDivisor = 16;

    // Opens what it reads later (every file a count reads is opened now, at rest) and counts;
    // keeps back Reserved(peerNameThreads).
    explicit TaskBudget(int peerNameThreads);
    ~TaskBudget();
    TaskBudget(const TaskBudget&) = delete;
    TaskBudget& operator=(const TaskBudget&) = delete;

    // Whether one more worker may be started now.
    bool MayStart() const { return FAlive < FCap; }
    // At the start of a burst of accept steps: at the cap, counts again (from the files opened
    // at the start only), so that tasks that others have let go are seen.
    void LookAgainAtTheCap();
    // A worker was started; one has ended (its thread joined).
    void Started() { ++FAlive; }
    void Ended();
    // A worker could not be started: the workers stop at those alive now less the kept-back
    // share. Where the counts show the limit that bit, they go on following it; where they show
    // room that is not there (a limit they cannot see), that cap holds until every worker has
    // ended, and the next failure finds the limit again.
    void StartFailed();

    int Alive() const { return FAlive; }
    int Cap() const { return FCap; }

    // How many more tasks the process can start now, as its limits show it: the smallest room
    // under the pids cgroups' pids.max (each level), RLIMIT_NPROC (not for root), and the
    // system's kernel.threads-max and kernel.pid_max. Opens what it reads: for the start only.
    static long HeadroomNow();

private:
    struct Limits;
    long Headroom() const;
    void SetCap();

    Limits* FLimits;
    int FPeerNameThreads;
    int FAlive = 0;
    int FCap = 0;
    // Set by a failure that the counts did not see.
    long FFailureCap = LONG_MAX;
    long FMemoryCap = 0;
};
