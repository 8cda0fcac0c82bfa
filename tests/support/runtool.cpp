/*
 * Runs a program with the given options, waits for it within the bound and returns its output and
 * exit code.
 */
#include "tests/support/runtool.h"

#include <QProcess>

ToolRun RunTool(const QString& program, const QStringList& arguments, const ToolOptions& options)
{
    QProcess tool;
    if (!options.folder.isEmpty())
        tool.setWorkingDirectory(options.folder);
    if (!options.environment.isEmpty())
        tool.setProcessEnvironment(options.environment);
    if (options.mergedChannels)
        tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    ToolRun run;
    // Also false when the program could not be started; then kill has nothing to end.
    if (!tool.waitForFinished(options.bound) || tool.exitStatus() != QProcess::NormalExit) {
        tool.kill();
        tool.waitForFinished(options.bound);
    } else {
        run.Finished = true;
        run.ExitCode = tool.exitCode();
    }
    // Read on both paths, so a killed program's output up to then is kept.
    run.Out = tool.readAllStandardOutput();
    if (!options.mergedChannels)
        run.Err = tool.readAllStandardError();
    return run;
}
