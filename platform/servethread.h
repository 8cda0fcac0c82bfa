#pragma once
// InstantiateServethread: the worker of one accepted connection, a thread of its own. It is
// created suspended, before the accept step takes the server lock (making a thread is the
// dearest part of an accept); once the connection copy has been set up, Resume hands it the
// copy and lets it run. It runs the copy's ServeConnection and then releases the copy under the
// server lock. Its last act is a notice to the listener, on the user-interface thread, which
// hands on the peer's close (when there was one) and joins and frees the thread once it has
// ended. A worker that is never resumed ends at once when it is freed.

#include <atomic>
#include <memory>
#include <pthread.h>

class TNMGeneralServer;

class InstantiateServethread {
public:
    // Starts the thread suspended. Fails with std::system_error when no thread can be made.
    InstantiateServethread();
    // Ends a worker that was never resumed, and joins the thread.
    ~InstantiateServethread();
    InstantiateServethread(const InstantiateServethread&) = delete;
    InstantiateServethread& operator=(const InstantiateServethread&) = delete;

    // Lets the worker run on connection, a copy set up and linked to its listener.
    void Resume(std::shared_ptr<TNMGeneralServer> connection);
    // Joins the thread if it has ended, without waiting for it; whether it had. Its stack goes
    // back to the cache only once it has been joined.
    bool TryJoin();

private:
    static void* Run(void* self);
    void Open();
    void Execute();

    void* FStack;
    std::shared_ptr<TNMGeneralServer> FConnection;
    // Opens once: Resume (or the end of a worker never resumed) has set FConnection.
    std::atomic<int> FGate{0};
    pthread_t FThread{};
    bool FResumed = false; // the creating thread's own record; the worker reads FConnection
    bool FJoined = false;
};
