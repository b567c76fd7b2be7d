/*
 * Inflates a gzip file with zlib in 16 KiB pieces into the target, which run() removes whenever
 * the inflation does not complete.
 */
#include "fileunpackfunc_zip.h"

#include <QFile>
#include <zlib.h>

namespace {
// 16384 bytes per gzread, held in a buffer on the stack.
constexpr int kPieceSize = 16384;
}

FileUnpackFunc_Zip::FileUnpackFunc_Zip(const QString &sourcePath, const QString &targetPath)
    : SlowFileOpFunc(sourcePath, targetPath)
{}

bool FileUnpackFunc_Zip::run()
{
    const bool ok = unzipFile(m_SourcePath, m_TargetPath);
    // This removal also covers the early returns of unzipFile that leave the target in place, such
    // as a failed gzopen after the target was created.
    if (!ok)
        QFile::remove(m_TargetPath);
    return ok;
}

bool FileUnpackFunc_Zip::unzipFile(const QString &source, const QString &destination)
{
    QFile out(destination);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    gzFile in = gzopen(source.toUtf8().constData(), "rb");
    if (!in)
        return false;
    gzrewind(in);
    char buffer[kPieceSize];
    for (;;) {
        const int read = gzread(in, buffer, kPieceSize);
        if (read == 0) {
            out.close();
            // A stream that ends early reads as 0 bytes with an error set.
            int status = Z_OK;
            gzerror(in, &status);
            gzclose(in);
            // Success needs both a clean end of the gzip stream and no write error left on the
            // output file.
            return status == Z_OK && out.error() == QFileDevice::NoError;
        }
        if (read < 0) {
            gzclose(in);
            out.close();
            out.remove();
            return false;
        }
        // A short write, such as on a full disk, removes the partial target.
        if (out.write(buffer, read) < read) {
            gzclose(in);
            out.close();
            out.remove();
            return false;
        }
    }
}
