/*
 * Sets up folders for the recorder program and reads back the records it leaves there, one file
 * per process, named by pid.
 */
#include "tests/support/recording.h"

#include <QDir>
#include <QFileInfo>

RecorderFolders::RecorderFolders(const QString& recorder) : FRecorder(recorder)
{
    // Processes started from now on inherit the variable, unless they are given another
    // environment.
    qputenv("DIRLAKO_RECORD_DIR", QFile::encodeName(Records()));
}

QString RecorderFolders::InRoot(const QString& relative) const
{
    return relative.isEmpty() ? FRoot.path() : FRoot.filePath(relative);
}

bool RecorderFolders::Place(const QString& relative, QFile::Permissions permissions) const
{
    const QString path = InRoot(relative);
    // QFile::copy does not overwrite, so placing twice at the same path returns false. Empty
    // permissions leave those of the copy.
    return QDir().mkpath(QFileInfo(path).absolutePath()) && QFile::copy(FRecorder, path)
        && (!permissions || QFile::setPermissions(path, permissions));
}

QString RecordPath(const QString& dir, qint64 pid)
{
    return dir + '/' + QString::number(pid);
}

QStringList Recordings(const QString& dir)
{
    QStringList done;
    for (const QString& name : QDir(dir).entryList(QDir::Files)) {
        bool number = false;
        // "1234" converts and is taken, "1234.part" does not and is left out.
        name.toLongLong(&number);
        if (number)
            done << QDir(dir).filePath(name);
    }
    return done;
}

Recording ReadRecording(const QString& path)
{
    QFile file(path);
    Recording r;
    if (!file.open(QIODevice::ReadOnly))
        return r;
    QByteArrayList fields = file.readAll().split('\0');
    if (!fields.isEmpty())
        fields.removeLast(); // after the last terminator
    // The four fixed fields come off in the order written, and what remains is the arguments. A
    // shorter record leaves everything empty.
    if (fields.size() >= 4) {
        r.Folder = fields.takeFirst();
        r.Descriptors = fields.takeFirst();
        r.DescriptorLimit = fields.takeFirst();
        r.SignalMasks = fields.takeFirst();
        r.Arguments = fields;
    }
    return r;
}
