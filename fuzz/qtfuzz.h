#pragma once
// What the targets over the updater's own (Qt) code share: its log silenced,
// a scratch folder of the process, and seeds in the seed corpus's form.
#include "bytes.h"

#include <QByteArray>
#include <QString>

namespace qtfuzz {

// Drops the updater's debug log (it would dominate every run's time) and
// points the temporary folder and the user's configuration folder into a
// scratch folder of this process, removed at exit.
void quietUpdaterProcess();
// A folder below the scratch folder, made empty.
QString freshFolder(const QString &name);
// Replaces the file's content.
void writeFile(const QString &path, const QByteArray &content);

inline Bytes bytesOf(const QByteArray &bytes)
{
    return Bytes(bytes.begin(), bytes.end());
}

inline QByteArray bytesOf(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), int(size));
}

} // namespace qtfuzz
