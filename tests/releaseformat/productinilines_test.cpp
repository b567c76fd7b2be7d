// The product ini as both sides see it: the names of its files by step, the
// lines the publisher writes and the updater reads, and which values select
// what.
#include "productinilines.h"
#include "releasenames.h"

#include <gtest/gtest.h>

using namespace vm3release;

// Each step has its own plain ini name. The packed, signature and extra-signature names each add a
// suffix to that name, and the product name drops the ".ini" part.
TEST(ReleaseNamesTest, NamesDependOnTheStep)
{
    EXPECT_EQ(productIniName(UpdateStep::Client), "vm3_client_macosx.ini");
    EXPECT_EQ(packedProductIniName(UpdateStep::Client), "vm3_client_macosx.ini._lzma2_");
    EXPECT_EQ(signatureName(UpdateStep::Client), "vm3_client_macosx.ini.sig");
    EXPECT_EQ(extraSignaturesName(UpdateStep::Client), "vm3_client_macosx.ini.sigs");
    EXPECT_EQ(productIniName(UpdateStep::Updater), "update_macosx.ini");
    EXPECT_EQ(packedProductIniName(UpdateStep::Updater), "update_macosx.ini._lzma2_");
    EXPECT_EQ(signatureName(UpdateStep::Updater), "update_macosx.ini.sig");
    EXPECT_EQ(productName(UpdateStep::Client), "client_macosx");
    EXPECT_EQ(productName(UpdateStep::Updater), "update_macosx");
}

// Only the lowercase "._lzma2_" at the very end marks a container. A directory prefix makes no
// difference, while a later ".gz" or an uppercase spelling means the name is not one.
TEST(ReleaseNamesTest, OnlyTheLastSuffixMarksAContainer)
{
    EXPECT_TRUE(isContainerName("MacOS/vm3client_mac._lzma2_"));
    EXPECT_TRUE(isContainerName("/tmp/x/lib.dylib._lzma2_"));
    EXPECT_FALSE(isContainerName("Resources/readme.txt.gz"));
    EXPECT_FALSE(isContainerName("Resources/x._lzma2_.gz"));
    EXPECT_FALSE(isContainerName("Resources/x._LZMA2_"));
}

TEST(ProductIniLinesTest, FileLines)
{
    // Two different 128-character fields keep the stored hash apart from the unpacked hash in the
    // round trip.
    const QString h1(128, 'a');
    const QString h2(128, 'b');
    FileLine line;
    // Two fields, a hash and a size, describe an unpacked file: packed stays false, the unpacked
    // name stays empty and the text is written back exactly.
    ASSERT_TRUE(parseFileLine(h1 + "::42", line));
    EXPECT_FALSE(line.packed);
    EXPECT_EQ(line.hash, h1);
    EXPECT_EQ(line.size, 42u);
    EXPECT_TRUE(line.unpackedName.isEmpty());
    EXPECT_EQ(fileLineText(line), h1 + "::42");

    // Five fields describe a packed file. The first pair is the stored data, and the second pair
    // with the name is the content after unpacking. The name may hold blanks, and the whole line
    // is written back unchanged.
    ASSERT_TRUE(parseFileLine(h1 + "::40::" + h2 + "::100::Frameworks/lib x.dylib", line));
    EXPECT_TRUE(line.packed);
    EXPECT_EQ(line.hash, h1);
    EXPECT_EQ(line.size, 40u);
    EXPECT_EQ(line.unpackedHash, h2);
    EXPECT_EQ(line.unpackedSize, 100u);
    EXPECT_EQ(line.unpackedName, "Frameworks/lib x.dylib");
    EXPECT_EQ(fileLineText(line), h1 + "::40::" + h2 + "::100::Frameworks/lib x.dylib");

    // Empty fields count; text that is no number reads as 0.
    ASSERT_TRUE(parseFileLine("::", line));
    // "::" splits into two empty fields: the two-field form with an empty hash and size 0.
    EXPECT_EQ(line.size, 0u);
    // "-3" and "x" both read as 0, so only the field count makes parsing fail.
    ASSERT_TRUE(parseFileLine("a::-3::b::x::", line));
    EXPECT_EQ(line.size, 0u);
    EXPECT_EQ(line.unpackedSize, 0u);
    // Only two or five fields are accepted; an empty line, one, three, four or six fields are
    // refused.
    for (const char *invalid : {"", "a", "a::1::b", "a::1::b::2", "a::1::b::2::c::d"})
        EXPECT_FALSE(parseFileLine(invalid, line)) << invalid;
}

TEST(ProductIniLinesTest, PatchLines)
{
    PatchLine line;
    // A patch line has exactly five fields: the patch's hash and size, the hash and size of the
    // base it applies to, and the unpacked name.
    ASSERT_TRUE(parsePatchLine("p::12::b::900::MacOS/vm3client_mac", line));
    EXPECT_EQ(line.hash, "p");
    EXPECT_EQ(line.size, 12u);
    EXPECT_EQ(line.baseHash, "b");
    EXPECT_EQ(line.baseSize, 900u);
    EXPECT_EQ(line.unpackedName, "MacOS/vm3client_mac");
    EXPECT_EQ(patchLineText(line), "p::12::b::900::MacOS/vm3client_mac");
    for (const char *invalid : {"p::12", "p::12::b::900", "p::12::b::900::x::y"})
        EXPECT_FALSE(parsePatchLine(invalid, line)) << invalid;

    // A patch key must end in the lowercase "_patch_"; that text in the middle, or in uppercase,
    // does not count.
    EXPECT_TRUE(isPatchKey("lib.dylib.0123456789abcdef_patch_"));
    EXPECT_FALSE(isPatchKey("lib.dylib._patch_.txt"));
    EXPECT_FALSE(isPatchKey("lib.dylib._PATCH_"));
}

TEST(ProductIniLinesTest, DeleteValues)
{
    const struct {
        int value;
        DeleteKind kind;
    } cases[] = {
        {-1, DeleteKind::File},    {0, DeleteKind::File},      {1, DeleteKind::File},     {2, DeleteKind::Folder},
        {3, DeleteKind::File},     {9, DeleteKind::File},      {10, DeleteKind::Ignored}, {11, DeleteKind::File},
        {12, DeleteKind::Ignored}, {100, DeleteKind::Ignored},
    };
    // Of the shown values only 2 reads as a folder. 10, 12 and 100 are ignored, and -1, 0, 1, 3, 9
    // and 11 all read as a file.
    for (const auto &c : cases)
        EXPECT_EQ(deleteKindOf(c.value), c.kind) << c.value;
    // What the publisher writes reads back as what it meant.
    for (DeleteKind kind : {DeleteKind::File, DeleteKind::Folder})
        EXPECT_EQ(deleteKindOf(deleteValue(kind)), kind);
    EXPECT_EQ(deleteValue(DeleteKind::File), 1);
    EXPECT_EQ(deleteValue(DeleteKind::Folder), 2);
}

TEST(ProductIniLinesTest, CommandLines)
{
    const struct {
        QStringList value;
        QStringList osNames;
        QStringList arguments;
        bool required;
    } cases[] = {
        {{"mac"}, {"mac"}, {}, true},
        {{"win32::mac", "-v::__VM3_DIR__/x"}, {"win32", "mac"}, {"-v", "__VM3_DIR__/x"}, true},
        {{"mac", "a", "optional"}, {"mac"}, {"a"}, false},
        {{"mac", "a", "Optional"}, {"mac"}, {"a"}, true},
        // An optional command without arguments has one empty argument.
        {{"mac", "", "optional"}, {"mac"}, {""}, false},
    };
    // The first element lists OS names split on "::" and the second lists arguments split the same
    // way. Only the exact lowercase "optional" as the third element clears required, so "Optional"
    // keeps the command required.
    for (const auto &c : cases) {
        CommandLine line;
        ASSERT_TRUE(parseCommandLine(c.value, line)) << c.value.join(',').toStdString();
        EXPECT_EQ(line.osNames, c.osNames) << c.value.join(',').toStdString();
        EXPECT_EQ(line.arguments, c.arguments) << c.value.join(',').toStdString();
        EXPECT_EQ(line.required, c.required) << c.value.join(',').toStdString();
    }
    CommandLine line;
    // An empty list has no OS name, so it is refused.
    EXPECT_FALSE(parseCommandLine({}, line));

    // The publisher's forms: arguments only when there are some or the
    // command is optional; each reads back as written.
    const struct {
        CommandLine line;
        QStringList value;
    } written[] = {
        {{{kOwnOsName}, {}, true}, {"mac"}},
        {{{kOwnOsName}, {"a b", "c"}, true}, {"mac", "a b::c"}},
        {{{kOwnOsName}, {"a"}, false}, {"mac", "a", "optional"}},
        {{{kOwnOsName}, {}, false}, {"mac", "", "optional"}},
    };
    // An optional command without arguments is still written with an empty second element, which
    // keeps "optional" in third place. Arguments are compared only when some were written, because
    // none read back as one empty argument.
    for (const auto &w : written) {
        EXPECT_EQ(commandLineValue(w.line), w.value);
        CommandLine back;
        ASSERT_TRUE(parseCommandLine(w.value, back));
        EXPECT_EQ(back.osNames, w.line.osNames);
        EXPECT_EQ(back.required, w.line.required);
        if (!w.line.arguments.isEmpty()) {
            EXPECT_EQ(back.arguments, w.line.arguments);
        }
    }
}

TEST(ProductIniLinesTest, OsCodesOfCommandLines)
{
    struct Case {
        const char *name;
        qint32 code;
    };
    // Names are matched without regard to case. "macosx" and the empty name are unknown and give
    // 0.
    for (const Case c : {Case{"win32", 1}, Case{"WIN64", 2}, Case{"linux32", 3}, Case{"Linux64", 4}, Case{"mac", 5},
                         Case{"Mac", 5}, Case{"macosx", 0}, Case{"", 0}})
        EXPECT_EQ(osCode(c.name), c.code) << c.name;
    // The publisher writes its own OS name; this ties that name to the code the reader derives
    // from it.
    EXPECT_EQ(osCode(kOwnOsName), kOwnOsCode);
}
