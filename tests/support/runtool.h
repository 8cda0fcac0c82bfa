#pragma once
// Running a program to its end within a bound, for tests that drive tools (CMake, CPack, dpkg,
// validators, ip) or the programs they test.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

struct ToolOptions {
    int bound = 60000;                    // ms; the program is killed after it
    QString folder = {};                  // the working folder, when not empty
    QProcessEnvironment environment = {}; // the program's whole environment, when not empty
    bool mergedChannels = false;          // its standard error goes to Out, in order
};

// What a program gave.
struct ToolRun {
    bool Finished = false; // it ended by itself within the bound, not on a signal
    int ExitCode = -1;     // -1 unless finished
    QByteArray Out, Err;

    bool Succeeded() const { return Finished && ExitCode == 0; }
};

//     const ToolRun run = RunTool("dpkg", {"--print-architecture"}, {.bound = 20000});
ToolRun RunTool(const QString& program, const QStringList& arguments, const ToolOptions& options = {});
