#pragma once
// Worker of the container unpack: decodes a compressed container file.
#include "slowfileopfunc.h"

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_lzma2(const QString &sourcePath, const QString &targetPath);

    bool run() override;
    static bool unpackFile(const QString &source, const QString &destination);
};
