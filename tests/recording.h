#pragma once
// Reading what the argv recorder (argvrecorder.cpp) wrote for one started process.

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QString>

struct Recording {
    QByteArray Folder;
    QByteArray Descriptors;
    QByteArrayList Arguments; // argv[0] first
};

inline QString RecordPath(const QString& dir, qint64 pid)
{
    return dir + '/' + QString::number(pid);
}

// The records that are complete: named by a pid alone (one being written ends in ".part").
inline QStringList Recordings(const QString& dir)
{
    QStringList done;
    for (const QString& name : QDir(dir).entryList(QDir::Files)) {
        bool number = false;
        name.toLongLong(&number);
        if (number)
            done << QDir(dir).filePath(name);
    }
    return done;
}

inline Recording ReadRecording(const QString& path)
{
    QFile file(path);
    Recording r;
    if (!file.open(QIODevice::ReadOnly))
        return r;
    QByteArrayList fields = file.readAll().split('\0');
    if (!fields.isEmpty())
        fields.removeLast(); // after the last terminator
    if (fields.size() >= 2) {
        r.Folder = fields.takeFirst();
        r.Descriptors = fields.takeFirst();
        r.Arguments = fields;
    }
    return r;
}
