#pragma once
// The window system behind the toolkit, where the program needs it directly. All of it that
// knows about X11 is in windowsystem.cpp.

namespace windowsystem {

// Hands the requests that the toolkit has queued for the window system over to it now.
// Qt's X11 platform buffers requests such as a window's call for attention and sends them
// when it next talks to the server: a repaint, an event coming in. A window that is minimised
// has nothing to repaint, and its request could wait until the user comes back to it.
// Does nothing on other platforms.
void Flush();

} // namespace windowsystem
