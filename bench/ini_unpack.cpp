// Unpacks a packed product ini the way the updater does before checking its
// signature, for bench/ini_bomb.sh to measure:
//   ini_unpack PACKED OUTPUT [--unbounded]
// --unbounded leaves out the size cap (the updater before it had one).
// Exit status 0 when the ini was unpacked, 1 when it was refused.
#include "fileunpackfunc_lzma2.h"
#include "inidownloadtaskspecification.h"

#include <QObject>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 3 || (argc == 4 && std::strcmp(argv[3], "--unbounded") != 0) || argc > 4) {
        std::fprintf(stderr, "usage: ini_unpack PACKED OUTPUT [--unbounded]\n");
        return 64;
    }
    const quint64 cap = argc == 4 ? 0 : IniDownloadTaskSpecification::kMaxUnpackedSize;
    FileUnpackFunc_lzma2 unpack(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), cap);
    QObject::connect(&unpack, &ASyncFunc::message,
                     [](const QString &text) { std::fprintf(stderr, "%s\n", qPrintable(text)); });
    return unpack.run() ? 0 : 1;
}
