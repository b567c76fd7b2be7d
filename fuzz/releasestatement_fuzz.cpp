// The release statement, the first line of a product ini: any line parses
// to one of its three forms, and a statement that does not say exactly the
// release asked for is never accepted.
#include "fuzzseeds.h"
#include "productini.h"
#include "qtfuzz.h"
#include "releasestatement.h"

#include <QDateTime>

#include <cstdlib>

std::vector<Bytes> fuzzSeeds()
{
    std::vector<Bytes> seeds;
    const QDateTime published = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    for (int version : {0, 1, 815, 2147483647})
        for (UpdateStep step : {UpdateStep::Updater, UpdateStep::Client})
            seeds.push_back(qtfuzz::bytesOf(ReleaseStatement::text(version, step, published).toUtf8()));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const ReleaseStatement statement = ReleaseStatement::parse(qtfuzz::bytesOf(data, size));
    const int version = statement.version();
    for (UpdateStep step : {UpdateStep::Updater, UpdateStep::Client}) {
        for (const InstalledRelease &installed : {InstalledRelease{}, InstalledRelease{815, true}}) {
            const bool accepted = statement.rejection(version, step, installed, true).isEmpty();
            const bool otherAccepted = statement.rejection(version ^ 1, step, installed, true).isEmpty();
            switch (statement.form()) {
            case ReleaseStatement::VALID:
                // Exactly the release asked for, of this step, or nothing.
                if (otherAccepted || accepted != (statement.step() == step))
                    std::abort();
                break;
            case ReleaseStatement::MALFORMED:
                if (accepted || otherAccepted)
                    std::abort();
                break;
            case ReleaseStatement::ABSENT:
                if (accepted == installed.statementSeen)
                    std::abort();
                break;
            default:
                std::abort();
            }
        }
    }
    return 0;
}
