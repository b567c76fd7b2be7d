#pragma once
// Reading and writing whole files in tests.
#include <QByteArray>
#include <QString>

namespace vm3test {

// Writes data to path (creating folders); true on success.
bool writeBytes(const QString &path, const QByteArray &data);
// The file's content; empty when it cannot be read.
QByteArray readBytes(const QString &path);

} // namespace vm3test
