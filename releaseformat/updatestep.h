#pragma once
// The two steps of an update. The values are those of the client-update
// flag of a run (1 when started with "--clientupdate").
#include <QtGlobal>

enum class UpdateStep : qint32 {
    Updater = 0, // the first step: the updater updates itself
    Client = 1,  // the second step: the client is updated
};
