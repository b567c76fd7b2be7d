/*
 * Builds the file names derived from an update step and decides which installed files get the
 * execute permission. The packed ini, signature and extra signature names all extend
 * productIniName, which extends productName. Changing kPlatformSuffix or a prefix therefore
 * changes every one of them together.
 */
#include "releasenames.h"

#include <QFileInfo>

namespace vm3release {

QString productName(UpdateStep step)
{
    return QLatin1String(step == UpdateStep::Client ? "client" : "update") + QLatin1String(kPlatformSuffix);
}

QString productIniName(UpdateStep step)
{
    // Only the client step's ini carries the "vm3_" prefix.
    return QLatin1String(step == UpdateStep::Client ? "vm3_" : "") + productName(step) + QLatin1String(".ini");
}

QString packedProductIniName(UpdateStep step)
{
    return productIniName(step) + "." + kContainerSuffix;
}

QString signatureName(UpdateStep step)
{
    return productIniName(step) + ".sig";
}

QString extraSignaturesName(UpdateStep step)
{
    return productIniName(step) + ".sigs";
}

bool isContainerName(const QString &name)
{
    // QFileInfo::suffix is the text after the last dot, so "vm3_client_macosx.ini._lzma2_" is a
    // container name while "a._lzma2_.ini" is not.
    return QFileInfo(name).suffix() == QLatin1String(kContainerSuffix);
}

const QStringList &executableFileNames()
{
    static const QStringList names = {
        "vm3client_mac",
        "update",
        "fault_reporter",
        "addon_installer",
        "QtWebEngineProcess",
        "libQt5Core",
        "libQt5Gui",
        "libQt5Network",
        "libQt5PrintSupport",
        "libQt5Sql",
        "libQt5Widgets",
        "libQt5Qml",
        "libQt5Quick",
        "libQt5Positioning",
        "libQt5WebChannel",
        "libQt5WebEngineCore",
        "libQt5WebEngineWidgets",
    };
    return names;
}

const QStringList &executableSuffixes()
{
    static const QStringList suffixes = {"dylib"};
    return suffixes;
}

bool needsExecutePermission(const QString &path)
{
    // Only the file name is compared; the folders in path play no part.
    const QString name = QFileInfo(path).fileName();
    if (executableFileNames().contains(name, Qt::CaseSensitive))
        return true;
    for (const QString &suffix : executableSuffixes()) {
        // Matching on the ending lets versioned names like "libz.1.dylib" qualify. Listed names
        // must match the whole file name exactly, in the same case.
        if (name.endsWith("." + suffix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

} // namespace vm3release
