#pragma once

#include <QByteArray>
#include <QString>

// Writes `bytes` as the whole content of the file at `path`: into a new file
// beside it that then replaces it, so a failed save leaves an existing file as
// it was. Only regular files are written: a device, a pipe or a folder of that
// name is refused before anything is opened. Returns why the save failed, or
// an empty text when it succeeded.
QString SaveWholeFile(const QString& path, const QByteArray& bytes);

// Ignores SIGXFSZ for the process, so that a write past a file-size limit
// fails with EFBIG, which a save reports, instead of ending the program.
void IgnoreFileSizeSignal();
