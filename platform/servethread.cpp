#include "servethread.h"

#include "generalserver.h"

InstantiateServethread::InstantiateServethread(std::shared_ptr<TNMGeneralServer> connection)
    : FConnection(std::move(connection)), FServer(FConnection->Server())
{
}

InstantiateServethread::~InstantiateServethread()
{
    if (FThread.joinable())
        FThread.join();
}

void InstantiateServethread::Resume()
{
    FThread = std::thread([this] { Execute(); });
}

void InstantiateServethread::Execute()
{
    TNMGeneralServer& connection = *FConnection;
    try {
        connection.ServeConnection();
    } catch (...) {
        // Every failure of a serve ends its connection quietly.
    }
    // A close that the serve saw (or that came while it ended) is handled on the
    // user-interface thread, like every other event of the copy.
    if (connection.PeerHasClosed())
        connection.RaiseOnListenerThread(
            [](TNMGeneralServer&, TNMGeneralServer& copy) { copy.HandleClose(); });

    {
        std::lock_guard serverLock(ServerLock());
        FServer->FConnections->Remove(&connection);
        // The socket goes now, even if queued events keep the copy itself a little longer.
        connection.CloseSocket();
        FConnection.reset();
    }

    // The listener outlives every worker: its shut-down joins them all.
    TNMGeneralServer* server = FServer;
    server->FEvents->Post([server, this] { server->ReapWorker(this); });
}
