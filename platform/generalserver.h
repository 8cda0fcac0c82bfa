#pragma once
// TNMGeneralServer: a listening socket component. Its loaded step starts listening; each
// accept step (on the user-interface thread) makes a connection copy of the listener's own
// class for the accepted socket and starts a worker of its own for it, which runs the copy's
// ServeConnection and then the listener's release steps.
//
// Threads and locks:
// - The user-interface thread constructs the listener and every copy, runs the loaded step,
//   every accept step, the close handling and the shut-down, and delivers the events that a
//   worker hands over (RaiseOnListenerThread).
// - One worker per connection does all of that connection's reading, writing and waiting; it
//   never waits for the user-interface thread.
// - The server lock (one for the process) serialises the accept step with the release of a
//   connection. The connection list has a lock of its own, always taken after the server
//   lock, never before it.
// - A copy is held by std::shared_ptr: by the connection list, by its worker and by every
//   queued event that names it as Sender, so it lives until none of them needs it.

#include "powersock.h"
#include "uithreadqueue.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <unordered_map>
#include <vector>

class InstantiateServethread;
class QTimer;
class TNMGeneralServer;

// The connection copies of a listener that are alive, behind a lock of their own.
class ConnectionList {
public:
    void Add(std::shared_ptr<TNMGeneralServer> connection);
    void Remove(const TNMGeneralServer* connection);
    // Runs f on every connection in the list, holding the list's lock.
    void ForEach(const std::function<void(TNMGeneralServer&)>& f);
    size_t Count();

private:
    std::mutex FLock;
    std::vector<std::shared_ptr<TNMGeneralServer>> FItems;
};

class TNMGeneralServer : public TPowersock, public std::enable_shared_from_this<TNMGeneralServer> {
public:
    // A listener when Owner is not itself a TNMGeneralServer; a connection copy otherwise.
    // Constructs on the user-interface thread; does not listen yet.
    explicit TNMGeneralServer(TComponent* Owner);
    ~TNMGeneralServer() override;

    TNotifyEvent OnClientContact;

    // Starts listening on 0.0.0.0:Port. Fails with ERangeError when Port lies outside 0..65535;
    // a port that cannot be bound is not reported (the listener then accepts nothing).
    virtual void Loaded();

    // Sets the cancel flag of every connection copy in the list and wakes its worker.
    void CancelAll();

    // The port the listening socket is bound to; 0 before a successful bind.
    int LocalPort() const;
    // A connection copy's peer, as the accept returned it.
    const sockaddr_in& PeerAddress() const { return FPeerAddress; }
    // The listener that accepted this copy; nullptr on a listener.
    TNMGeneralServer* Server() const { return FServer; }
    // The number of connection copies alive in the list (0 on a copy).
    size_t ConnectionCount() const;
    // Whether this is a listener, or a connection copy of one: decided once, from the owner.
    bool IsListener() const { return FIsListener; }

protected:
    // A new instance of the listener's own class, owned by the listener: each derived class
    // returns one of its own, so that the ServeConnection that runs is its own.
    virtual std::shared_ptr<TNMGeneralServer> MakeConnectionCopy();
    // The per-connection operation, run by the worker on the connection copy. Errors that
    // end it are dropped. This one does nothing: its workers end at once.
    virtual void ServeConnection() {}

    // On a copy's worker: waits without time-out until the peer has closed or reset the
    // connection, or the copy has been cancelled. Bytes that the peer sends meanwhile are
    // read and dropped.
    void WaitForClose();
    // On a copy's worker: queues event to the user-interface thread, where it runs with the
    // listener and this copy (kept alive until then) unless the listener has begun to shut
    // down by then. Events run in the order in which they were queued.
    void RaiseOnListenerThread(std::function<void(TNMGeneralServer& listener, TNMGeneralServer& copy)> event);

    // Shuts the listener down: cancels every connection, stops accepting, closes the
    // listening socket, waits for every worker to end and drops the events that are still
    // queued. Runs at destruction; derived classes call it first in their own destructors,
    // so that no worker outlives their members. Does nothing on a copy, and nothing twice.
    void ShutDown();

    // A copy's worker: poll() on the socket and the wake-up descriptor instead of an event loop.
    void WaitSocket(QSocketNotifier::Type type) override;
    // On a copy, from any thread (cancel all runs on the user-interface thread): shuts the
    // socket that its worker's poll() watches down.
    void WakeWait() override;

private:
    TNMGeneralServer(TComponent* Owner, bool isListener);

    // On the worker of connection, a copy of this listener: the serve, then the release steps
    // (the copy's socket closed, the copy taken out of the list under the server lock, and an
    // end notice to the user-interface thread, which hands on the peer's close when there was
    // one and reaps the worker).
    void ServeAndRelease(std::shared_ptr<TNMGeneralServer> connection, InstantiateServethread* worker);

    // Whether the accept notification reports an error (asked once for a burst of steps).
    bool NotificationReportsError() const;
    // Whether the step took a connection.
    bool AcceptStep(bool notificationFailed);
    bool ConnectionWaiting() const;
    // workerAhead: whether the step tried to make the worker before it (otherwise it is made here).
    void AcceptConnection(std::unique_ptr<InstantiateServethread>& worker, bool workerAhead, bool notificationFailed);
    // On a copy's worker, once its serve has ended: closes the socket, kept apart from a cancel
    // that shuts it down.
    void CloseConnectionSocket();
    // Worker side, after ServeConnection: whether the peer has closed or reset the connection
    // (not this side, by a cancel).
    bool PeerHasClosed();
    bool PeerClosedNow() const;
    // User-interface side of a peer's close.
    void HandleClose();
    // Joins a worker whose run has ended and frees it, now or, if its thread has not returned
    // yet, later.
    void ReapWorker(InstantiateServethread* worker);
    void ReapEndedWorkers();
    // With the descriptor table full: stops the accept notifier until a descriptor is free.
    void StopAcceptingUntilDescriptorsFree();
    void LookForAFreeDescriptor();
    void AcceptAgain();

    const bool FIsListener;

    // Listener.
    std::unique_ptr<ConnectionList> FConnections;
    // Events and worker notices on their way to the user-interface thread; what is still
    // queued at shut-down is dropped with it.
    std::unique_ptr<UiThreadQueue> FEvents;
    std::unique_ptr<QSocketNotifier> FAcceptNotifier;
    std::unordered_map<InstantiateServethread*, std::unique_ptr<InstantiateServethread>> FWorkers;
    // Workers whose end notice has run and whose thread has not been joined yet.
    std::vector<InstantiateServethread*> FEndedWorkers;
    bool FReapQueued = false;
    std::atomic<bool> FShuttingDown{false};
    // The last accept found no descriptor free; the notifier is off until one is, or until the
    // retry timer has looked again.
    bool FTableFull = false;
    std::unique_ptr<QTimer> FFullTableRetry;
    int FFullTableRetryMs = 10;
    // Accepted descriptors from this number up are refused: the top of the table is kept for
    // the rest of the process. Set at the start of each burst of accept steps.
    int FAcceptLine = INT_MAX;
    // The last accepted connection was refused at that line.
    bool FRefusing = false;

    // Connection copy.
    TNMGeneralServer* FServer = nullptr;
    sockaddr_in FPeerAddress{};
    std::mutex FSocketLock; // the worker's close against a cancel's shutdown
    // Under the socket lock: a cancel has shut the socket down, and whether the peer had closed
    // it before.
    bool FShutLocally = false;
    bool FPeerClosedBeforeCancel = false;
};

// The process-wide server lock.
std::mutex& ServerLock();
