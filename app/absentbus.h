#pragma once
// Where no session bus is set, the program connects to none and starts none.
//
// Asked for the session bus where DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus
// is no socket of the user's, libdbus falls back to autolaunching one: it runs dbus-launch,
// which starts a dbus-daemon tied to the X display, and that bus starts the notification server
// when asked; both outlive the program. The toolkit asks for the session bus for its
// accessibility bridge (as soon as the first widget changes, or the start-up error box shows),
// and so does the desktop notification. Both share the process's one default session
// connection, which the toolkit keeps for good once it has been made, failed or not. So where
// no bus is set, that connection is made at the start, with the address pointing where nothing
// listens for as long as it takes; the environment is given back as it was right after, and
// the programs that this one starts (the nudge's) get it as the user's.
//
//     StayOffAbsentSessionBus bus; // before the application object
//     QApplication app(argc, argv);
//     bus.Settle();

#include <QByteArray>

// Whether a session bus is set for this process: a DBUS_SESSION_BUS_ADDRESS that is not empty,
// or else $XDG_RUNTIME_DIR/bus a socket owned by the user, where libdbus looks next.
bool SessionBusSet();

class StayOffAbsentSessionBus {
public:
    // Decides, and where no bus is set, points the address where nothing listens, so that the
    // toolkit's start-up finds no bus either.
    StayOffAbsentSessionBus();
    // With the application object made: the default session connection is made now, and the
    // environment given back as it was.
    void Settle();

    // Whether this run stays off the session bus because none was set.
    static bool Active();

    StayOffAbsentSessionBus(const StayOffAbsentSessionBus&) = delete;
    StayOffAbsentSessionBus& operator=(const StayOffAbsentSessionBus&) = delete;

private:
    bool FWasSet = false; // the variable was set (to an empty text)
    bool FSettled = true;
};
