#pragma once
// Starting a program the way the system's process creation call does it: a program name, one
// command line that the started program splits into its arguments, a working folder and a
// start-up record. Paths come in the system's own form ("C:\WINNT\SYSTEM32\NET.EXE"); a drive
// path is mapped into the installation's system root folder, anything else is used as it is.
//
// Nothing here goes through a shell: the command line is split into words (commandline.h) and
// handed to execve() as they are, so no character in it has a meaning to anything but the
// started program.

#include <QByteArray>
#include <sys/types.h>

// The system root of this installation, found from the running program file: "root" beside it
// in the build tree (build/dirlako, build/root), or "../lib/dirlako/root" once installed
// (<prefix>/bin/dirlako, <prefix>/lib/dirlako/root).
QByteArray DefaultSystemRoot();
// The same for a program file in programFolder.
QByteArray SystemRootBeside(const QByteArray& programFolder);

// A drive path ("C:\...", any drive letter, "C:" alone or "C:rest" too) becomes the same path
// under root, each backslash a slash: "C:\WINNT\SYSTEM32\NET.EXE" -> root/WINNT/SYSTEM32/NET.EXE.
// Every other path comes back unchanged.
QByteArray MapPath(const QByteArray& path, const QByteArray& root);

// The start-up record. The window display fields are recorded for the started program's first
// window; programs started here have no window-system hint to take them, so they have no
// effect on this platform.
struct StartupInfo {
    bool UseShowWindow = false; // STARTF_USESHOWWINDOW
    bool ShowMaximized = false; // SW_SHOWMAXIMIZED
};

// Starts applicationName (mapped into root) with the words of commandLine as its arguments, in
// workingFolder (mapped the same way; empty: this program's current folder) and with this
// program's environment, every signal at its default and none blocked, and the descriptor
// limits this program was started with (StartingDescriptorLimit). Only standard input, output
// and error are passed on; no other open descriptor is inherited. A relative applicationName is
// taken from this program's current folder, not from workingFolder.
//
// Returns the new process's id at once, or 0 when it cannot be started: no such file, not
// executable, working folder missing. Never waits for the program; the process is reaped when
// it ends (see processstart.cpp), so none is left behind as a zombie.
pid_t CreateProcess(const QByteArray& applicationName, const QByteArray& commandLine,
                    const QByteArray& workingFolder, const StartupInfo& startup,
                    const QByteArray& root);
