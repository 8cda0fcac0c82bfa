#include "processstart.h"

#include "commandline.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <climits>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

QByteArray ProgramFolder()
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return QByteArray(".");
    return QFileInfo(QString::fromLocal8Bit(buffer, n)).absolutePath().toLocal8Bit();
}

bool IsDrivePath(const QByteArray& path)
{
    return path.size() >= 2 && path[1] == ':'
        && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// posix_spawn() resolves a relative program path after its change of folder, in the child; the
// system resolves it against the starting program's current folder, so make it absolute first.
QByteArray AbsoluteFromHere(const QByteArray& path)
{
    if (path.startsWith('/'))
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return QByteArray(cwd) + '/' + path;
}

// Reaping: a detached thread per started process waits for that one pid. It blocks nobody
// but itself, needs no signal handler (which would fight with any other SIGCHLD user in the
// process, Qt's own process class among them) and no timer, and leaves every other child
// alone. When the program exits first, the process passes to init, which reaps it.
void ReapWhenDone(pid_t pid)
{
    try {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the process stays a zombie until this program exits.
    }
}

} // namespace

QByteArray DefaultSystemRoot()
{
    return SystemRootBeside(ProgramFolder());
}

QByteArray SystemRootBeside(const QByteArray& folder)
{
    const QByteArray buildTree = folder + "/root";
    if (QFileInfo(QString::fromLocal8Bit(buildTree)).isDir())
        return buildTree;
    return QDir::cleanPath(QString::fromLocal8Bit(folder + "/../lib/dirlako/root")).toLocal8Bit();
}

QByteArray MapPath(const QByteArray& path, const QByteArray& root)
{
    if (!IsDrivePath(path))
        return path;
    QByteArray rest = path.mid(2);
    rest.replace('\\', '/');
    if (rest.isEmpty())
        return root;
    return rest.startsWith('/') ? root + rest : root + '/' + rest;
}

pid_t CreateProcess(const QByteArray& applicationName, const QByteArray& commandLine,
                    const QByteArray& workingFolder, const StartupInfo& /*startup*/,
                    const QByteArray& root)
{
    const std::vector<QByteArray> words = SplitCommandLine(commandLine);
    if (applicationName.isEmpty())
        return 0;
    const QByteArray program = AbsoluteFromHere(MapPath(applicationName, root));

    std::vector<char*> argv;
    for (const QByteArray& word : words)
        argv.push_back(const_cast<char*>(word.constData()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return 0;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return 0;
    }

    const QByteArray folder = MapPath(workingFolder, root);
    bool ready = true;
    if (!folder.isEmpty())
        ready = posix_spawn_file_actions_addchdir_np(&actions, folder.constData()) == 0;
    // Handles are not inherited: the child gets standard input, output and error only, not the
    // listening socket or anything else this program has open.
    ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;

    // The started program runs on its own: no blocked signals, no ignored ones.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ready = ready && posix_spawnattr_setsigmask(&attributes, &none) == 0
        && posix_spawnattr_setsigdefault(&attributes, &all) == 0
        && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

    pid_t pid = 0;
    // glibc's posix_spawn reports a failed change of folder or exec as its result, so a
    // missing file, a file that cannot be executed or a missing folder all come back here.
    if (!ready || posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), environ) != 0)
        pid = 0;

    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    if (pid > 0)
        ReapWhenDone(pid);
    return pid;
}
