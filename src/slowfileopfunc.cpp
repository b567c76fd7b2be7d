/*
 * Only stores the paths a derived worker uses; the two-path form leaves m_MiddlePath empty.
 */
#include "slowfileopfunc.h"

SlowFileOpFunc::SlowFileOpFunc(const QString &sourcePath, const QString &targetPath)
    : SlowFileOpFunc(sourcePath, QString(), targetPath)
{}

SlowFileOpFunc::SlowFileOpFunc(const QString &sourcePath, const QString &middlePath, const QString &targetPath)
    : m_SourcePath(sourcePath), m_MiddlePath(middlePath), m_TargetPath(targetPath)
{}

SlowFileOpFunc::~SlowFileOpFunc() = default;
