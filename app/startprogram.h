#pragma once
// The nudge of the "Ep" button and the program start behind it: the system's network
// messenger command, started with a text that asks the user of the named machine to open the
// program. Everything but the start itself is plain building of texts, kept apart so that it
// can be checked without starting anything.

#include <QByteArray>

// The system's network messenger command.
inline constexpr char NetCommandPath[] = "C:\\WINNT\\SYSTEM32\\NET.EXE";

// The text with one double quote removed from its start and one from its end, where there are
// such; a text of one double quote alone comes back empty.
QByteArray StripQuotes(QByteArray text);

// "SEND " + host + " EP " + host + " CONECTATE A DIRLAKO!", the host box's text taken as it
// stands: not trimmed, not checked, possibly empty.
QByteArray NudgeArguments(const QByteArray& host);

// What a program start hands to the process starter.
struct ProgramStart {
    QByteArray ProgramName;   // the program path, without quotes
    QByteArray CommandLine;   // the program path (quoted when it holds a space), a space, the arguments
    QByteArray WorkingFolder; // the program path up to and including its last '\' or ':'; may be empty
    bool Maximised = false;
};

// The working folder of a start is handed over in a record of 255 bytes, zero byte included.
inline constexpr int MaxWorkingFolder = 254;

ProgramStart BuildProgramStart(QByteArray programPath, const QByteArray& arguments, bool maximised);

// Starts the program, its drive paths mapped into systemRoot, and returns at once: the new
// process's id, or 0 when it cannot be started. A working folder longer than MaxWorkingFolder
// is not cut down to some other folder: the program is then not started and the result is 0.
// Nothing is shown and nothing is waited for.
int LaunchProgram(const ProgramStart& start, const QByteArray& systemRoot);

