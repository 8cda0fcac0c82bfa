#pragma once
// TNMGeneralServer: a listening socket component. Its loaded step starts listening; each
// accept step (on the user-interface thread) makes a connection copy of the listener's own
// class for the accepted socket and starts a worker of its own for it, which runs the copy's
// ServeConnection and then the listener's release steps.
//
// One class, two roles, each with its state in a part of its own: a listener (owned by
// something that is not a TNMGeneralServer) has the listener's part, a connection copy (owned
// by its listener) the copy's part. The socket is the component's own in both roles. So is the
// wait, chosen with the role: a listener waits on the event loop as the sender does, a copy's
// worker in poll() on the copy's socket, woken from any thread by a shutdown of that socket.
//
// Threads and locks:
// - The user-interface thread constructs the listener and every copy, runs the loaded step,
//   every accept step, the close handling and the shut-down, and delivers the events that a
//   worker hands over (RaiseOnUiThread).
// - One worker per connection does all of that connection's reading, writing and waiting; it
//   never waits for the user-interface thread.
// - The server lock (one for the process) serialises the accept step with the release of a
//   connection. The connection list has a lock of its own, always taken after the server
//   lock, never before it.
// - A copy is held by std::shared_ptr: by the connection list, by its worker and by every
//   queued event that names it as Sender, so it lives until none of them needs it.
//
// Lifetime: the shut-down (cancel every connection, stop accepting, join the workers, drop the
// queued events) must come before anything of the listener's class goes, derived members
// included. So the owner holds a listener by the handle MakeListener gives, whose release shuts
// it down first, and the destructors are not public.

#include "powersock.h"

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>

class InstantiateServethread;
class TNMGeneralServer;

// Releases a server: shuts it down first (nothing on a connection copy), then destroys it.
struct ShutDownFirst {
    void operator()(TNMGeneralServer* server) const;
};

// The owner's handle on a listener of class Server.
template <class Server>
using ListenerHandle = std::unique_ptr<Server, ShutDownFirst>;

class TNMGeneralServer : public TPowersock, public std::enable_shared_from_this<TNMGeneralServer> {
public:
    // A listener when Owner is not itself a TNMGeneralServer; a connection copy otherwise.
    // Constructs on the user-interface thread; does not listen yet. A listener is made by
    // MakeListener, a copy by its listener (NewConnectionCopy).
    explicit TNMGeneralServer(TComponent* Owner);

    TNotifyEvent OnClientContact;

    // Starts listening on 0.0.0.0:Port and, once that is bound, on [::]:Port too (IPv6 only, so
    // each family has its own socket; a system without IPv6 listens on IPv4 alone). Fails with
    // ERangeError when Port lies outside 0..65535; a port that cannot be bound is not reported
    // (the listener then accepts nothing, over either family).
    virtual void Loaded();

    // Sets the cancel flag of every connection copy in the list and wakes its worker.
    void CancelAll();

    // The port the listening socket of family (AF_INET or AF_INET6) is bound to; 0 before a
    // successful bind, or when there is none of that family.
    int LocalPort(int family = AF_INET) const;
    // A connection copy's peer, IPv4 or IPv6, as the accept returned it (nothing on a
    // listener); AddressText (socketaddress.h) writes it as people do.
    sockaddr_storage PeerAddress() const;
    // The listener that accepted this copy; nullptr on a listener.
    TNMGeneralServer* Server() const;
    // The number of connection copies alive in the list (0 on a copy).
    size_t ConnectionCount() const;
    // The number of workers not joined yet (0 on a copy), on the user-interface thread.
    size_t WorkerCount() const;
    // Whether this is a listener, or a connection copy of one: decided once, from the owner.
    bool IsListener() const { return FListenerPart != nullptr; }

protected:
    // Through ShutDownFirst only.
    ~TNMGeneralServer() override;

    // A new instance of the listener's own class, owned by the listener: each derived class
    // returns one of its own (NewConnectionCopy<ItsClass>()), so that the ServeConnection that
    // runs is its own.
    virtual std::shared_ptr<TNMGeneralServer> MakeConnectionCopy();
    template <class Server>
    std::shared_ptr<TNMGeneralServer> NewConnectionCopy()
    {
        return std::shared_ptr<TNMGeneralServer>(new Server(this), ShutDownFirst());
    }
    // The per-connection operation, run by the worker on the connection copy. An error that
    // ends it ends the connection quietly (quietly.h). This one does nothing: its workers end
    // at once.
    virtual void ServeConnection() {}

    // On a copy's worker: waits without time-out until the peer has closed or reset the
    // connection, or the copy has been cancelled. Bytes that the peer sends meanwhile are
    // read and dropped.
    void WaitForClose();
    // On a copy's worker: queues event to the user-interface thread, where it runs with the
    // listener and this copy (kept alive until then) unless the listener has begun to shut
    // down by then. Events run in the order in which they were queued.
    void RaiseOnUiThread(std::function<void(TNMGeneralServer& listener, TNMGeneralServer& copy)> event);

private:
    friend struct ShutDownFirst;
    struct ListenerPart;
    struct CopyPart;
    struct PollWait;

    // A connection copy when copy is true, a listener otherwise.
    TNMGeneralServer(TComponent* Owner, bool copy);

    // Shuts the listener down: cancels every connection, stops accepting, closes the
    // listening socket, waits for every worker to end and drops the events that are still
    // queued. Nothing on a copy, and nothing twice.
    void ShutDown();

    // On the worker of connection, a copy of this listener: the serve, then the release steps
    // (the copy's socket closed, the copy taken out of the list under the server lock, and an
    // end notice to the user-interface thread, which hands on the peer's close when there was
    // one and reaps the worker).
    void ServeAndRelease(std::shared_ptr<TNMGeneralServer> connection, InstantiateServethread* worker);

    // The IPv6 listening socket, on the port that the IPv4 one has; none where it cannot be had.
    void ListenOverIPv6();
    // The accept steps of one accept notification of the listening socket listening (the IPv4
    // or the IPv6 one).
    void AcceptBurst(int listening);
    // Whether the accept notification reports an error (asked once for a burst of steps).
    static bool NotificationReportsError(int listening);
    // Whether the step took a connection.
    bool AcceptStep(int listening, bool notificationFailed);
    static bool ConnectionWaiting(int listening);
    // workerAhead: whether the step tried to make the worker before it (otherwise it is made here).
    void AcceptConnection(int listening, std::unique_ptr<InstantiateServethread>& worker, bool workerAhead,
                          bool notificationFailed);
    // The accept notifiers of both listening sockets on or off.
    void EnableAccepting(bool on);
    // A worker for the next connection, counted in the task budget; std::system_error when no
    // thread can be made, which the budget is told of.
    std::unique_ptr<InstantiateServethread> MakeWorker();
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

    std::unique_ptr<ListenerPart> FListenerPart; // a listener's only
    std::unique_ptr<CopyPart> FCopyPart;         // a connection copy's only
};

// A listener of class Server (TNMGeneralServer or one derived from it), owned by owner, and
// held by the owner's handle.
template <class Server>
ListenerHandle<Server> MakeListener(TComponent* owner = nullptr)
{
    return ListenerHandle<Server>(new Server(owner));
}

// The process-wide server lock.
std::mutex& ServerLock();
