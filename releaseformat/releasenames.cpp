#include "releasenames.h"

#include <QFileInfo>

namespace vm3release {

QString productName(bool clientStep)
{
    return QLatin1String(clientStep ? "client" : "update") + QLatin1String(kPlatformSuffix);
}

QString productIniName(bool clientStep)
{
    return QLatin1String(clientStep ? "vm3_" : "") + productName(clientStep) + QLatin1String(".ini");
}

QString packedProductIniName(bool clientStep)
{
    return productIniName(clientStep) + "." + kContainerSuffix;
}

QString signatureName(bool clientStep)
{
    return productIniName(clientStep) + ".sig";
}

QString extraSignaturesName(bool clientStep)
{
    return productIniName(clientStep) + ".sigs";
}

bool isContainerName(const QString &name)
{
    return QFileInfo(name).suffix() == QLatin1String(kContainerSuffix);
}

const QStringList &executableFileNames()
{
    static const QStringList names = {
        "vm3client_mac",   "update",        "fault_reporter",     "addon_installer",     "QtWebEngineProcess",
        "libQt5Core",      "libQt5Gui",     "libQt5Network",      "libQt5PrintSupport",  "libQt5Sql",
        "libQt5Widgets",   "libQt5Qml",     "libQt5Quick",        "libQt5Positioning",   "libQt5WebChannel",
        "libQt5WebEngineCore", "libQt5WebEngineWidgets",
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
    const QString name = QFileInfo(path).fileName();
    if (executableFileNames().contains(name, Qt::CaseSensitive))
        return true;
    for (const QString &suffix : executableSuffixes()) {
        if (name.endsWith("." + suffix, Qt::CaseSensitive))
            return true;
    }
    return false;
}

} // namespace vm3release
