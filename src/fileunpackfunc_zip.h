#pragma once
// Worker of the gzip unpack: inflates a gzip file (RFC 1952) through zlib's
// gzip reader, which copies data that is not gzip unchanged.
#include "slowfileopfunc.h"

class FileUnpackFunc_Zip : public SlowFileOpFunc
{
    Q_OBJECT

public:
    FileUnpackFunc_Zip(const QString &sourcePath, const QString &targetPath);

    // True when the source was inflated completely; removes the destination otherwise.
    bool run() override;
    // Source first, destination second, as everywhere else.
    static bool unzipFile(const QString &source, const QString &destination);
};
