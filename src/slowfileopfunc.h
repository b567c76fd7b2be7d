#pragma once
// The worker of a slow file operation: reads m_SourcePath (and, in the
// three-path form, m_MiddlePath) and writes m_TargetPath.
#include "asyncfunc.h"

#include <QString>

class SlowFileOpFunc : public ASyncFunc
{
    Q_OBJECT

public:
    SlowFileOpFunc(const QString &sourcePath, const QString &targetPath);
    SlowFileOpFunc(const QString &sourcePath, const QString &middlePath, const QString &targetPath);
    ~SlowFileOpFunc() override;

protected:
    QString m_SourcePath;
    QString m_MiddlePath;
    QString m_TargetPath;
};
