#pragma once
// Worker of the patch task: applies an ensemble patch to the old version of
// a file, writing the new version.
#include "slowfileopfunc.h"

class FileFuncPatch : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileFuncPatch(const QString &srcFile, const QString &patchFile, const QString &dstFile);

    bool run() override;
    static bool patchFile(const QString &source, const QString &patch, const QString &destination);
};
