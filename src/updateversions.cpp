/*
 * Registers the version answer for queued signals and picks one channel's entry out of it.
 */
#include "updateversions.h"

void registerUpdateVersionsMetaType()
{
    qRegisterMetaType<UpdateVersions>("UpdateVersions");
}

UpdateVersionPair versionForChannel(const UpdateVersions &versions, int channel)
{
    static const char *const names[] = {"stable", "beta", "alpha"};
    // The range is checked before indexing names. value() gives an empty pair for a missing key.
    if (channel < 0 || channel > 2)
        return UpdateVersionPair();
    return versions.value(QString::fromLatin1(names[channel]));
}
