#include "SaveFile.h"

#include <QFile>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QString SystemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error)) + QLatin1Char('.');
}

} // namespace

void IgnoreFileSizeSignal()
{
    // Under a file-size limit a write past it would end the program and take
    // the log with it; ignored, the write fails with EFBIG and is reported.
    std::signal(SIGXFSZ, SIG_IGN);
}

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
    // Written straight to the new file's descriptor, past Qt's buffer: a
    // full disk or a file-size limit then gives the system's reason, where
    // the buffer's flush reported "Unknown error", and the commit never puts
    // a file in place whose bytes could not be written.
    const int fd = file.handle();
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = written < 0 ? errno : ENOSPC;
            file.cancelWriting();
            return SystemReason(error);
        }
        data += written;
        left -= written;
    }
    if (!file.commit())
        return file.errorString();
    return {};
}
