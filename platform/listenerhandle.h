#pragma once
// The owner's handle on a listener (generalserver.h): its release shuts the listener down
// before it goes. Apart from the listener's class, so that an owner's header can hold a
// handle with the listener's class only declared.

#include <memory>

class TNMGeneralServer;

// Releases a server: shuts it down first (nothing on a connection copy), then destroys it.
struct ShutDownFirst {
    void operator()(TNMGeneralServer* server) const;
};

// The owner's handle on a listener of class Server.
template <class Server>
using ListenerHandle = std::unique_ptr<Server, ShutDownFirst>;
