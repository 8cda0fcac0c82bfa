/*
 * A program path and its arguments become a ProgramStart in BuildProgramStart, which LaunchProgram
 * hands on to CreateProcess; no state is kept between the calls.
 */
#include "app/startprogram.h"

#include "system/processstart.h"

#include <algorithm>

QByteArray StripQuotes(QByteArray text)
{
    if (!text.isEmpty() && text.front() == '"')
        text.remove(0, 1);
    // Emptiness is tested anew because the first removal may have taken the only character, and
    // back() needs one.
    if (!text.isEmpty() && text.back() == '"')
        text.chop(1);
    return text;
}

QByteArray NudgeArguments(const QByteArray& host)
{
    return "SEND " + host + " EP " + host + " CONECTATE A DIRLAKO!";
}

ProgramStart BuildProgramStart(QByteArray programPath, const QByteArray& arguments, bool maximised)
{
    if (programPath.contains(' '))
        programPath = '"' + programPath + '"';

    ProgramStart start;
    start.CommandLine = programPath + ' ' + arguments;
    // Takes off the quotes added above, so the folder cut below works on the bare path.
    start.ProgramName = StripQuotes(programPath);
    // The later separator wins: C:\WINNT\NET.EXE gives 8 and the folder C:\WINNT\, while C:NET.EXE
    // gives 1 and C:.
    const qsizetype cut = std::max(start.ProgramName.lastIndexOf('\\'), start.ProgramName.lastIndexOf(':'));
    start.WorkingFolder = start.ProgramName.left(cut + 1); // cut is -1 when there is neither
    start.Maximised = maximised;
    return start;
}

int LaunchProgram(const ProgramStart& start, const QByteArray& systemRoot)
{
    if (start.WorkingFolder.size() > MaxWorkingFolder)
        return 0;
    StartupInfo startup;
    startup.UseShowWindow = start.Maximised;
    startup.ShowMaximized = start.Maximised;
    return CreateProcess(start.ProgramName, start.CommandLine, start.WorkingFolder, startup, systemRoot);
}
