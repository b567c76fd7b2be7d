#pragma once
// A Configuration as a run of the given step would have it, built through
// its public operations, for tests of the pipeline tasks.
#include "configuration.h"

#include <QString>
#include <memory>

namespace vm3test {

// The step of a client-update flag: 1 the client step, 0 the updater step.
inline UpdateStep stepOf(int clientUpdate)
{
    return clientUpdate ? UpdateStep::Client : UpdateStep::Updater;
}

// clientUpdate 1: client step ("--clientupdate"); 0: updater step ("--nouser").
// The channel base URL is set to channelBaseUrl (which must end with "/").
std::unique_ptr<Configuration> makeConfiguration(int clientUpdate, int version, const QString &tempDir,
                                                 const QString &installDir, const QString &channelBaseUrl);

} // namespace vm3test
