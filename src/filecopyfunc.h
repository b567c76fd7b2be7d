#pragma once
// Worker of the copy task: a plain copy that never overwrites and keeps the
// source's permission bits.
#include "slowfileopfunc.h"

class FileCopyFunc : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileCopyFunc(const QString &sourcePath, const QString &targetPath);

    bool run() override;
};
