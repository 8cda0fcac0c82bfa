#!/usr/bin/python3
"""What a screen reader reads of a program, for tst_screenreader.

A client of the accessibility bus (AT-SPI, through pyatspi) that waits for the application
named on its command line to show a window, writes the application's accessible tree, then
writes each event that a screen reader speaks from: text inserted into a control, and the
keyboard focus reaching a control. Each is one JSON object on a line of standard output:

    {"tree": {"role": "application", "name": "dirlako", "children": [...]}}
    {"event": "text-inserted", "role": "text", "name": "...", "text": "..."}
    {"event": "focus", "role": "push button", "name": "Ep"}
    {"error": "..."}

A line "tree" on its standard input has it write the tree again, as the program tells it now. It ends when
its standard input closes, or with an error after the bound (milliseconds, the
second argument) when the application shows no window.
"""

import json
import sys
import time

import pyatspi
from gi.repository import GLib

APPLICATION = sys.argv[1]
BOUND = int(sys.argv[2]) / 1000.0 if len(sys.argv) > 2 else 20.0


def say(thing):
    print(json.dumps(thing, ensure_ascii=False), flush=True)


def node(accessible, depth=0, fresh=False):
    if fresh:
        # What the program says now, not what the client kept of it.
        accessible.clear_cache()
    d = {"role": accessible.getRoleName(), "name": accessible.name or ""}
    if accessible.description:
        d["description"] = accessible.description
    d["states"] = sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates())
    if depth < 16:
        children = [accessible.getChildAtIndex(i) for i in range(accessible.childCount)]
        d["children"] = [node(c, depth + 1, fresh) for c in children if c is not None]
    return d


def find_application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        application = desktop.getChildAtIndex(i)
        if application is not None and application.name == APPLICATION and application.childCount > 0:
            return application
    return None


def on_event(event):
    source = event.source
    if event.type.startswith("object:text-changed:insert"):
        say({"event": "text-inserted", "role": source.getRoleName(), "name": source.name or "",
             "text": str(event.any_data)})
    elif event.type.startswith("object:state-changed:focused") and event.detail1 == 1:
        say({"event": "focus", "role": source.getRoleName(), "name": source.name or ""})


def on_input(fd, condition):
    data = sys.stdin.buffer.read1(4096) if condition & GLib.IO_IN else b""
    if not data:
        pyatspi.Registry.stop()
        return False
    if b"tree" in data:
        application = find_application()
        if application is not None:
            say({"tree": node(application, fresh=True)})
    return True


deadline = time.monotonic() + BOUND


def look():
    # The listeners are registered first: the program has heard of them by the time it has
    # answered the questions that reading its tree asks.
    application = find_application()
    if application is not None:
        say({"tree": node(application)})
        return False
    if time.monotonic() > deadline:
        say({"error": "no window of %s on the accessibility bus" % APPLICATION})
        pyatspi.Registry.stop()
        return False
    return True


pyatspi.Registry.registerEventListener(on_event, "object:text-changed:insert", "object:state-changed:focused")
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_input)
if look():
    GLib.timeout_add(50, look)
pyatspi.Registry.start()
