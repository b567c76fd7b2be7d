#pragma once
// Worker of the list compilation: reads the product ini, compares it with the
// installation and fills the five update lists (downloads, replacements,
// deletions, pre- and post-install commands). The lines' forms are the
// release format's (productinilines.h).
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

private:
    struct PatchRecord;
    class Compilation;

    const Configuration *m_Config; // not owned, unchanged while the update runs
    UpdateLists *m_Lists;          // not owned, filled by run()
};
