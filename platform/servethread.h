#pragma once
// InstantiateServethread: the worker of one accepted connection, a thread of its own. It is
// created suspended, behind a gate: making a thread is the dearest part of an accept, so it is
// done before the accept step takes the server lock. Once the connection copy has been set up,
// Resume hands the worker what it is to run, which holds the copy, and opens the gate. The
// worker runs it once and ends; it knows nothing of what it runs. A worker that is never
// resumed ends at once when it is freed.

#include <atomic>
#include <functional>
#include <pthread.h>

class InstantiateServethread {
public:
    // Starts the thread suspended. Fails with std::system_error when no thread can be made.
    InstantiateServethread();
    // Ends a worker that was never resumed, and joins the thread if it has not been joined.
    ~InstantiateServethread();
    InstantiateServethread(const InstantiateServethread&) = delete;
    InstantiateServethread& operator=(const InstantiateServethread&) = delete;

    // Lets the worker run work, once. What work holds is released on the worker as it ends.
    void Resume(std::function<void()> work);
    // Joins the thread if it has ended, without waiting for it; whether it had. Its stack goes
    // back to the cache only once it has been joined.
    bool TryJoin();

private:
    static void* Run(void* self);
    void Open();

    void* FStack;
    std::function<void()> FWork;
    // Opens once: Resume (or the end of a worker never resumed) has set FWork.
    std::atomic<int> FGate{0};
    pthread_t FThread{};
    bool FResumed = false; // the creating thread's own record; the worker reads FWork
    bool FJoined = false;
};
