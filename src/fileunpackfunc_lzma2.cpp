/*
 * Decodes one container file with vm3patching's decoder under a size bound and reports whether it
 * decoded.
 */
#include "fileunpackfunc_lzma2.h"

#include "container.h"

#include <QDebug>
#include <QFile>

#include <cstdint>

using namespace vm3patching;

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &sourcePath, const QString &targetPath,
                                           quint64 maxUnpackedSize)
    : SlowFileOpFunc(sourcePath, targetPath), m_MaxUnpackedSize(maxUnpackedSize)
{}

bool FileUnpackFunc_lzma2::run()
{
    // A bound of 0, or one beyond size_t, becomes SIZE_MAX, which means no bound. For example, 32
    // MiB passes through as 33554432.
    const size_t limit = m_MaxUnpackedSize == 0 || m_MaxUnpackedSize > SIZE_MAX ? SIZE_MAX : size_t(m_MaxUnpackedSize);
    const ContainerResult result = decodeContainerFileWithin(QFile::encodeName(m_SourcePath).toStdString(),
                                                             QFile::encodeName(m_TargetPath).toStdString(), limit);
    qDebug() << "unpackFile" << m_SourcePath << m_TargetPath << (result == CONTAINER_DECODED ? "true" : "false");
    // Only the too-large result gets its own message; every other failure just returns false.
    if (result == CONTAINER_TOO_LARGE)
        emit message(tr("'%1' unpacks to more than %2 bytes, more than such a file can hold; it is refused")
                         .arg(m_SourcePath)
                         .arg(m_MaxUnpackedSize));
    return result == CONTAINER_DECODED;
}
