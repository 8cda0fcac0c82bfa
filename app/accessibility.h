#pragma once
// What assistive technology is told of the window's kinds of widgets, where the toolkit's
// guess misleads: the toolkit reads a plain widget as a client area and a frame as a border,
// which a screen reader announces as a filler and as a window of its own. The main window is
// a window, and the frameless panels that group its controls are panels.

// Installs the roles, once for the program; call it before the window's widgets are made.
void InstallAccessibleRoles();
