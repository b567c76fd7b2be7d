#include "fileunpackfunc_lzma2.h"

#include "container.h"

#include <QDebug>

FileUnpackFunc_lzma2::FileUnpackFunc_lzma2(const QString &sourcePath, const QString &targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{
}

bool FileUnpackFunc_lzma2::run()
{
    return unpackFile(m_SourcePath, m_TargetPath);
}

bool FileUnpackFunc_lzma2::unpackFile(const QString &source, const QString &destination)
{
    const QByteArray sourceBytes = source.toUtf8();
    const QByteArray destinationBytes = destination.toUtf8();
    const bool result = decodeContainerFile(sourceBytes.toStdString(), destinationBytes.toStdString());
    qDebug() << "unpackFile" << source << destination << (result ? "true" : "false");
    return result;
}
