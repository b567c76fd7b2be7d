#pragma once
// Worker of the container unpack: decodes a compressed container file.
#include "slowfileopfunc.h"

class FileUnpackFunc_lzma2 : public SlowFileOpFunc
{
    Q_OBJECT

public:
    // maxUnpackedSize bounds the unpacked file and the memory its decoding
    // takes; 0 leaves it unbounded (the file is checked by its hash first).
    FileUnpackFunc_lzma2(const QString &sourcePath, const QString &targetPath, quint64 maxUnpackedSize = 0);

    bool run() override;

private:
    quint64 m_MaxUnpackedSize;
};
