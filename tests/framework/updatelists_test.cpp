/*
 * Checks the update list records. It covers how a replace entry derives its installed name and
 * target path from the section, the packed and unpacked names and a file-name prefix. It also
 * checks that every record type is empty or zero when default-constructed.
 */
#include "updatelists.h"

#include <gtest/gtest.h>

TEST(UpdateLists, TargetPathAndEffectiveName)
{
    const struct {
        const char *section, *name, *unpackedName, *prefix;
        const char *effectiveName, *targetPath;
    } cases[] = {
        {"client", "lib/x.dylib.vmz", "lib/x.dylib", "", "lib/x.dylib", "lib/x.dylib"},
        {"common_client", "lib/x.dylib.vmz", "lib/x.dylib", "", "lib/x.dylib", "SharedSupport/lib/x.dylib"},
        {"client", "x.dylib", "", "p_", "x.dylib", "p_x.dylib"},
        {"client", "lib/x.dylib", "", "p_", "lib/x.dylib", "lib/p_x.dylib"},
        {"client", "a/b/x", "", "p_", "a/b/x", "a/b/p_x"},
        {"common_client", "lib/x.vmz", "lib/x", "p_", "lib/x", "SharedSupport/lib/p_x"},
        // Only the exact section name goes below SharedSupport.
        {"common_client_extra", "x", "", "", "x", "x"},
    };
    // Per the table, the effective name is the unpacked name when one is set and the name
    // otherwise. The prefix goes before the last path component only, as "a/b/x" with "p_" gives
    // "a/b/p_x". SharedSupport is added in front only for the exact section common_client.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.name + " prefix '" + c.prefix + "'");
        ReplaceEntry entry;
        entry.section = c.section;
        entry.name = c.name;
        entry.unpackedName = c.unpackedName;
        EXPECT_EQ(entry.hasUnpackedName(), *c.unpackedName != '\0');
        EXPECT_EQ(entry.effectiveName(), c.effectiveName);
        EXPECT_EQ(entry.targetPath(c.prefix), c.targetPath);
    }
}

TEST(UpdateLists, RecordsStartEmpty)
{
    ReplaceEntry entry;
    EXPECT_FALSE(entry.hasPatch());
    EXPECT_EQ(entry.size, 0u);
    // Setting a patch name is enough for hasPatch to report one.
    entry.patchName = "x.dylib.patch";
    EXPECT_TRUE(entry.hasPatch());
    EXPECT_EQ(DownloadEntry().size, 0u);
    EXPECT_FALSE(DeleteEntry().recursive);
    UpdateLists lists;
    EXPECT_TRUE(lists.downloadList.isEmpty() && lists.replaceList.isEmpty() && lists.deleteList.isEmpty() &&
                lists.preInstallList.isEmpty() && lists.postInstallList.isEmpty());
}
