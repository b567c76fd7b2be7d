#include "treechecks.h"

#include "releasenames.h"

QString executeBitWarning(const QString &path, bool executable)
{
    if (executable == vm3release::needsExecutePermission(path))
        return QString();
    return path + (executable ? ": executable here, but the updater installs it without execute permission"
                              : ": not executable here, but the updater makes it executable");
}
