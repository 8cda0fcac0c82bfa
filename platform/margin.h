#pragma once
// Margin: what a listener keeps back for the rest of the process, and so whether it may take one
// more connection. Each connection held costs a descriptor and a task (its worker's thread),
// and the memory both take. Connections stop short of the soft descriptor limit by the
// descriptors the process may need at once beyond what it holds at rest (descriptorlimit.h),
// and short of the tasks the process can see by a named share (taskbudget.h), which has a cap
// by memory too. A connection beyond either is taken and closed at once.
//
// Should the descriptors kept back be used up as well (a full table: the rest of the process
// took more than its share, or the system's table is full), the accept fails and the
// connection stays waiting: the listener's accept notifiers are off until a descriptor is free
// again, which the end of one of its connections tells, or a look now and then.
//
// On the user-interface thread only, as the accept steps are.

#include "system/taskbudget.h"

#include <QTimer>
#include <climits>
#include <functional>
#include <memory>

class Margin {
public:
    // At the listener's loaded step, while descriptors are to be had: counts the task budget
    // (opening every file its later counts read) and sets up the look for a free descriptor.
    // listening: the listening socket, which the look duplicates; accepting: switches the
    // listener's accept notifiers on or off.
    Margin(int listening, std::function<void(bool on)> accepting);
    ~Margin();
    Margin(const Margin&) = delete;
    Margin& operator=(const Margin&) = delete;

    // At the start of a burst of accept steps: where connections stop in the descriptor table,
    // and, at the task cap, the tasks counted again, so that those others let go are seen.
    void StartBurst();
    // Whether the accept step makes its worker ahead of the accept: not while connections are
    // being refused (the next one most likely is too), nor beyond the task budget.
    bool WorkerAhead() const { return !FRefusing && FTasks->MayStart(); }
    // The accept failed with errno error; EMFILE and ENFILE mean a full table.
    void AcceptFailed(int error);
    // The accept gave descriptor fd: 0 when its connection may be held, otherwise the errno
    // that its refusal reports (EMFILE beyond the line in the table, EAGAIN for want of a
    // task). withWorker: a worker made ahead, which has its task already.
    int Accepted(int fd, bool withWorker);
    // At the end of a burst: with the table full, the accept notifiers are off until a
    // descriptor is free.
    void EndBurst();

    // The task budget's count of the workers: one started; one ended (its thread joined, or it
    // never ran); one that could not be started (no thread to be had), from which on the
    // workers stop short of those alive now.
    void WorkerStarted() { FTasks->Started(); }
    void WorkerEnded() { FTasks->Ended(); }
    void WorkerFailed() { FTasks->StartFailed(); }

    // One of the listener's connections has ended: its descriptor is free.
    void ConnectionEnded();
    // At the listener's shut-down: no further look, and the notifiers are left off.
    void Stop();

private:
    void StopAcceptingUntilDescriptorsFree();
    void LookForAFreeDescriptor();
    void AcceptAgain();

    int FListening;
    std::function<void(bool on)> FAccepting;
    std::unique_ptr<TaskBudget> FTasks;
    // Accepted descriptors from this number up are refused: the top of the table is kept for
    // the rest of the process. Set at the start of each burst of accept steps.
    int FLine = INT_MAX;
    // The last accepted connection was refused at that line, or for want of a task.
    bool FRefusing = false;
    // The last accept found no descriptor free; the notifiers are off until one is, or until
    // the retry timer has looked again.
    bool FTableFull = false;
    bool FStopped = false;
    QTimer FRetry;
    int FRetryMs;
};
