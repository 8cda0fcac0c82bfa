#pragma once
// InstantiateServethread: the worker of one accepted connection. It is created suspended with
// its connection copy, started once the copy has been set up, runs the copy's ServeConnection
// and then releases the copy under the server lock. When its run has ended it asks the
// listener, on the user-interface thread, to join and free it.

#include <memory>
#include <thread>

class TNMGeneralServer;

class InstantiateServethread {
public:
    explicit InstantiateServethread(std::shared_ptr<TNMGeneralServer> connection);
    // Joins the thread if it was started.
    ~InstantiateServethread();
    InstantiateServethread(const InstantiateServethread&) = delete;
    InstantiateServethread& operator=(const InstantiateServethread&) = delete;

    // Starts the run. Fails with std::system_error when no thread can be started.
    void Resume();

private:
    void Execute();

    std::shared_ptr<TNMGeneralServer> FConnection;
    TNMGeneralServer* FServer;
    std::thread FThread;
};
