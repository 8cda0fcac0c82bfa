#pragma once
// Reading what the argv recorder (argvrecorder.cpp) wrote for one started process.

#include <QByteArray>
#include <QByteArrayList>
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
