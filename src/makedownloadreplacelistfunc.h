#pragma once
// Worker of the list compilation: reads the product ini, compares it with the
// installation and fills the five update lists (downloads, replacements,
// deletions, pre- and post-install commands).
#include "asyncfunc.h"

#include <QString>

class Configuration;
struct UpdateLists;

class MakeDownloadReplaceListFunc : public ASyncFunc
{
    Q_OBJECT

public:
    MakeDownloadReplaceListFunc(const Configuration *config, UpdateLists *lists);

    bool run() override;

    // Platform code of an OS name of a command line; 5 is this program's platform.
    static qint32 osCode(const QString &name);
    static constexpr qint32 kOwnOsCode = 5;

private:
    struct PatchRecord;
    class Compilation;

    const Configuration *m_Config; // not owned, unchanged while the update runs
    UpdateLists *m_Lists;          // not owned, filled by run()
};
