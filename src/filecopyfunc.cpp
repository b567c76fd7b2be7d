/*
 * Worker-side copy: run() logs both paths and returns QFile::copy's result, which is false when
 * the target already exists.
 */
#include "filecopyfunc.h"

#include <QDebug>
#include <QFile>

FileCopyFunc::FileCopyFunc(const QString &sourcePath, const QString &targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{}

bool FileCopyFunc::run()
{
    qDebug() << "run" << m_SourcePath << m_TargetPath;
    return QFile::copy(m_SourcePath, m_TargetPath);
}
