#pragma once
// Names the publishing tool and the updater agree on: the product ini files
// of each step, the suffixes that say how a download is packed, the state
// file, and which installed files are given the execute permission.
#include "updatestep.h"

#include <QString>
#include <QStringList>

namespace vm3release {

// Ends the names of this platform's products.
constexpr char kPlatformSuffix[] = "_macosx";
// The state file of an installation (and of a user's channel choice).
constexpr char kStateFileName[] = "update.ini";

// "client_macosx" in the client step, "update_macosx" in the updater step:
// the product a step updates, as the command line and update.ini name it.
QString productName(UpdateStep step);
// "vm3_client_macosx.ini" in the client step, "update_macosx.ini" in the updater step.
QString productIniName(UpdateStep step);
// The ini as served: packed in a container.
QString packedProductIniName(UpdateStep step);
QString signatureName(UpdateStep step);
// The signatures of further keys (releases signed by more than one); older releases have none.
QString extraSignaturesName(UpdateStep step);

// The suffix (after the last dot) of a download packed in a compressed
// container; every other packed download is gzip, served with kGzipSuffix.
constexpr char kContainerSuffix[] = "_lzma2_";
constexpr char kGzipSuffix[] = "gz";
bool isContainerName(const QString &name);

// The updater downloads into the local name + this suffix until the body is complete.
constexpr char kPartialDownloadSuffix[] = ".vm3update-part";

// Installed files that must be runnable: these names (without folder) and
// every name ending in "." + one of the suffixes, whichever step installs
// them and whatever version a library's name carries (libz.1.dylib as much
// as libz.dylib). Case-sensitive, as the installation's file names.
const QStringList &executableFileNames();
const QStringList &executableSuffixes();
bool needsExecutePermission(const QString &path);

} // namespace vm3release
