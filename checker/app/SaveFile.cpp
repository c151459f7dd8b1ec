#include "SaveFile.h"

#include <QFile>
#include <QSaveFile>

#include <sys/stat.h>

QString SaveWholeFile(const QString& path, const QByteArray& bytes)
{
    // Opening a pipe for writing waits for a reader, and a device is no place
    // for a report.
    struct stat info { };
    if (stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return S_ISDIR(info.st_mode) ? QStringLiteral("It is a folder.") : QStringLiteral("It is not a regular file.");

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // The file buffers what it is given, and its commit has been seen to put
    // a new file in place whose buffered bytes could not be written (a full
    // disk): so the bytes are flushed, and checked, before the commit.
    if (file.write(bytes) != bytes.size() || !file.flush() || file.error() != QFileDevice::NoError) {
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}
