#pragma once
// Starting a program the way the system's process creation call does it: a program name, one
// command line that the started program splits into its arguments, a working folder and a
// start-up record. Paths come in the system's own form ("C:\WINNT\SYSTEM32\NET.EXE"); a drive
// path is mapped into the installation's system root folder, anything else is used as it is.
//
// Nothing here goes through a shell: the command line is split into words by the rules below
// and handed to posix_spawn() as they are, so no character in it has a meaning to anything but
// the started program.

#include <QByteArray>
#include <sys/types.h>
#include <vector>

// The system root of this installation, found from the running program file: "root" beside it
// in the build tree (build/dirlako, build/root), or "../lib/dirlako/root" once installed
// (<prefix>/bin/dirlako, <prefix>/lib/dirlako/root).
QByteArray DefaultSystemRoot();
// The same for a program file in programFolder.
QByteArray SystemRootBeside(const QByteArray& programFolder);

// The system root that CreateProcess() without an explicit root uses: DefaultSystemRoot(),
// unless SetSystemRoot() has put another folder in its place (tests do; an empty root goes
// back to the default). Call these from one thread only.
QByteArray SystemRoot();
void SetSystemRoot(const QByteArray& root);

// A drive path ("C:\...", any drive letter, "C:" alone or "C:rest" too) becomes the same path
// under root, each backslash a slash: "C:\WINNT\SYSTEM32\NET.EXE" -> root/WINNT/SYSTEM32/NET.EXE.
// Every other path comes back unchanged.
QByteArray MapPath(const QByteArray& path, const QByteArray& root);

// Splits a command line into the arguments that a program built with the current Microsoft C
// run-time finds in its argv:
//  - the first word is the program name: it runs up to the first space or tab outside double
//    quotes, the quotes are dropped, and backslashes are plain characters;
//  - after it, spaces and tabs separate words, and double quotes group (a quoted part may sit
//    inside a word, and "" alone is an empty word);
//  - 2n backslashes before a quote give n backslashes and the quote opens or closes a quoted
//    part; 2n+1 backslashes before a quote give n backslashes and a literal quote;
//    backslashes anywhere else are plain characters;
//  - inside a quoted part, "" gives one literal quote and the part stays open (the rule of the
//    run-time since 2008; the older one closed the part);
//  - an unclosed quoted part runs to the end of the line.
// The result always holds at least the program name (empty for an empty line).
std::vector<QByteArray> SplitCommandLine(const QByteArray& commandLine);

// The start-up record. The window display fields are recorded for the started program's first
// window; programs started here have no window-system hint to take them, so they have no
// effect on this platform.
struct StartupInfo {
    bool UseShowWindow = false; // STARTF_USESHOWWINDOW
    bool ShowMaximized = false; // SW_SHOWMAXIMIZED
};

// Starts applicationName (mapped into root) with the words of commandLine as its arguments, in
// workingFolder (mapped the same way; empty: this program's current folder) and with this
// program's environment. Only standard input, output and error are passed on; no other open
// descriptor is inherited. A relative applicationName is taken from this program's current
// folder, not from workingFolder.
//
// Returns the new process's id at once, or 0 when it cannot be started: no such file, not
// executable, working folder missing. Never waits for the program; the process is reaped when
// it ends (see processstart.cpp), so none is left behind as a zombie.
pid_t CreateProcess(const QByteArray& applicationName, const QByteArray& commandLine,
                    const QByteArray& workingFolder, const StartupInfo& startup,
                    const QByteArray& root);
// The same with SystemRoot().
pid_t CreateProcess(const QByteArray& applicationName, const QByteArray& commandLine,
                    const QByteArray& workingFolder, const StartupInfo& startup);
