/*
 * Pins how parseVersions turns serialized Versions bytes into a VersionQueryResult, and the three
 * results it can return: OK, UNDECODABLE and NO_DATA. Input bytes are built either by the
 * generated message classes through encode, which can leave required fields out, or by the
 * hand-written wire encoder. Every failing case starts from a sentinel record and checks that it
 * is left exactly as it was, while a successful parse must replace all earlier content. The
 * channel lookups are exercised on hits, misses and duplicate names, and the fixed server URL is
 * checked part by part.
 */
#include "UpdateMessage.pb.h"
#include "versionsanswer.h"
#include "versionserverclient.h"

#include <QUrl>
#include <gtest/gtest.h>

#include <string>

namespace {

using com::velmorine::update::Channel;
using com::velmorine::update::Versions;

// One channel of encode's input. number becomes version_number, and a null text leaves
// version_string unset.
struct ChannelSpec {
    const char *name;
    int32_t number;
    const char *text; // null: the field is left out
};

// Encodes a Versions message; required fields may be missing on purpose.
std::string encode(std::initializer_list<ChannelSpec> channels, bool withLicenseId = true, int32_t licenseId = 7,
                   bool withMinId = false, int32_t minId = 0)
{
    Versions versions;
    if (withLicenseId)
        versions.set_licenseagreementid(licenseId);
    if (withMinId)
        versions.set_licenseagreementidmin(minId);
    for (const ChannelSpec &spec : channels) {
        Channel *channel = versions.add_channels();
        channel->set_name(spec.name);
        channel->set_version_number(spec.number);
        if (spec.text)
            channel->set_version_string(spec.text);
    }
    // Serializes without checking required fields, so a message missing them still yields bytes;
    // the undecodable cases are built this way.
    return versions.SerializePartialAsString();
}

// A record with content that a failed decode must leave in place.
VersionQueryResult sentinelRecord()
{
    // Holds values that no successful parse in these tests produces (id 99 and the channel "old"),
    // so any leftover is easy to spot.
    VersionQueryResult record;
    record.licenseAgreementId = 99;
    record.channelNames = {"old"};
    record.channelVersions["old"] = ChannelVersion{1, "one"};
    return record;
}

void expectSentinel(const VersionQueryResult &record)
{
    EXPECT_EQ(record.licenseAgreementId, 99);
    // ASSERT returns from this helper when the names already differ, which skips the lookup that
    // depends on them.
    ASSERT_EQ(record.channelNames, std::vector<std::string>{"old"});
    EXPECT_EQ(channelVersionString(record, "old"), "one");
}

int parse(const std::string &bytes, VersionQueryResult &record)
{
    // Narrows the size to uint32_t to match parseVersions; every input here is small.
    return parseVersions(bytes.data(), uint32_t(bytes.size()), record);
}

TEST(ParseVersions, DecodesEveryFieldInMessageOrder)
{
    // Licence id 12 and minimum 5 with three channels. The sentinel's "old" entry must be gone
    // afterwards.
    const std::string bytes = encode(
        {{"stable", 3010, "3.0.10"}, {"beta", 3100, "3.1 beta \xc3\xa9"}, {"alpha", 3200, "3.2a"}}, true, 12, true, 5);
    VersionQueryResult record = sentinelRecord();
    ASSERT_EQ(parse(bytes, record), PARSE_VERSIONS_OK);
    EXPECT_EQ(record.licenseAgreementId, 12);
    EXPECT_EQ(record.licenseAgreementIdMin, 5);
    EXPECT_EQ(record.channelNames, (std::vector<std::string>{"stable", "beta", "alpha"}));
    EXPECT_EQ(record.channelVersions.size(), 3u) << "nothing of an earlier content may remain";
    EXPECT_EQ(channelVersionNumber(record, "beta"), 3100);
    EXPECT_EQ(channelVersionString(record, "beta"), "3.1 beta \xc3\xa9");
    EXPECT_EQ(channelVersionNumber(record, "alpha"), 3200);
    EXPECT_EQ(channelVersionString(record, "stable"), "3.0.10");
}

TEST(ParseVersions, LicenceIdAloneDecodesToAnEmptyRecord)
{
    VersionQueryResult record;
    // Only field 1 is set, here to -3, so the minimum keeps its default of 0 and there are no
    // channels.
    ASSERT_EQ(parse(encode({}, true, -3), record), PARSE_VERSIONS_OK);
    EXPECT_EQ(record.licenseAgreementId, -3);
    EXPECT_EQ(record.licenseAgreementIdMin, 0);
    EXPECT_TRUE(record.channelNames.empty());
    EXPECT_TRUE(record.channelVersions.empty());
}

TEST(ParseVersions, DuplicateNamesAreListedButTheFirstValuesStand)
{
    VersionQueryResult record;
    ASSERT_EQ(parse(encode({{"beta", 10, "ten"}, {"stable", 5, "five"}, {"beta", 20, "twenty"}}), record),
              PARSE_VERSIONS_OK);
    // channelNames keeps every occurrence in message order, while the lookups return the values of
    // the first "beta".
    EXPECT_EQ(record.channelNames, (std::vector<std::string>{"beta", "stable", "beta"}));
    EXPECT_EQ(channelVersionNumber(record, "beta"), 10);
    EXPECT_EQ(channelVersionString(record, "beta"), "ten");
}

TEST(ParseVersions, NegativeNumbersAreKeptSigned)
{
    VersionQueryResult record;
    // -1 and INT32_MIN must come back unchanged as signed 32-bit values.
    ASSERT_EQ(parse(encode({{"stable", -1, "minus one"}, {"beta", INT32_MIN, "min"}}), record), PARSE_VERSIONS_OK);
    EXPECT_EQ(channelVersionNumber(record, "stable"), -1);
    EXPECT_EQ(channelVersionNumber(record, "beta"), INT32_MIN);
}

TEST(ParseVersions, UnknownNamesGiveEmptyStringAndZero)
{
    VersionQueryResult record;
    ASSERT_EQ(parse(encode({{"stable", 4, "four"}}), record), PARSE_VERSIONS_OK);
    EXPECT_EQ(channelVersionString(record, "beta"), "");
    EXPECT_EQ(channelVersionNumber(record, "beta"), 0);
    EXPECT_EQ(channelVersionNumber(record, "Stable"), 0) << "names are compared exactly";
}

TEST(ParseVersions, UnknownFieldsAreSkipped)
{
    // Field 9 as a varint and field 10 as a length-delimited string.
    const std::string bytes = encode({{"stable", 4, "four"}}) + std::string("\x48\x2a\x52\x03xyz", 7);
    VersionQueryResult record;
    // The unknown fields come after a complete message, and skipping them leaves the known channel
    // intact.
    ASSERT_EQ(parse(bytes, record), PARSE_VERSIONS_OK);
    EXPECT_EQ(channelVersionNumber(record, "stable"), 4);
}

TEST(ParseVersions, IncompleteOrForeignBytesFailAndLeaveTheRecordAlone)
{
    const std::string complete = encode({{"stable", 4, "four"}, {"beta", 5, "five"}});
    // Each case either lacks a required field, ends mid-message, or is not a message at all. Every
    // one must report UNDECODABLE and leave the sentinel untouched.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty answer (no licence id)", std::string()},
        {"channel without version_string", encode({{"stable", 4, "four"}, {"beta", 5, nullptr}})},
        {"message without licence id", encode({{"stable", 4, "four"}}, false)},
        {"cut in the middle", complete.substr(0, complete.size() - 3)},
        {"text instead of a message", "<html>Moved</html>"},
        {"invalid wire type", std::string("\x0f\x01", 2)},
    };
    for (const auto &c : cases) {
        VersionQueryResult record = sentinelRecord();
        EXPECT_EQ(parse(c.bytes, record), PARSE_VERSIONS_UNDECODABLE) << c.what;
        expectSentinel(record);
    }
}

TEST(ParseVersions, NullDataIsNoData)
{
    VersionQueryResult record = sentinelRecord();
    // A null pointer is reported as NO_DATA even with a nonzero length, and the record is left
    // unchanged.
    EXPECT_EQ(parseVersions(nullptr, 10, record), PARSE_VERSIONS_NO_DATA);
    expectSentinel(record);
}

TEST(ParseVersions, LengthBeyondTheLibraryRangeIsUndecodable)
{
    const char byte = 0;
    VersionQueryResult record = sentinelRecord();
    // 0x80000000 is one past the largest 32-bit signed value, so it is reported as UNDECODABLE
    // even though the buffer holds just one byte.
    EXPECT_EQ(parseVersions(&byte, 0x80000000u, record), PARSE_VERSIONS_UNDECODABLE);
    expectSentinel(record);
}

TEST(VersionServerUrl, IsPlainHttpWithTheFixedPathAndNoPortOrQuery)
{
    // StrictMode makes isValid fail on characters a URL may not contain, so a malformed host or
    // path cannot pass.
    const QUrl url(QString::fromStdString(versionServerUrl()), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), "http");
    EXPECT_EQ(url.host(), VM3_VERSION_SERVER_HOST);
    // -1 means the URL names no explicit port.
    EXPECT_EQ(url.port(), -1);
    EXPECT_EQ(url.path(), "/vm3-client-2");
    EXPECT_FALSE(url.hasQuery());
    EXPECT_EQ(versionServerUrl(), std::string("http://") + VM3_VERSION_SERVER_HOST + "/vm3-client-2");
}

} // namespace

namespace {

// Bytes written by hand from the schema's field numbers and types decode as expected.
TEST(ParseVersions, ReadsTheWireFormatOfTheSchema)
{
    // Licence id 300, minimum -7 and 2000000 all need varints of more than one byte, and the
    // negative values test how signed fields are read.
    const QByteArray bytes = vm3test::encodeVersionsAnswer(
        300, {{"stable", 2000000, "2.0", true}, {"beta", -2, "minus two", true}}, true, -7);
    VersionQueryResult record;
    ASSERT_EQ(parseVersions(bytes.constData(), uint32_t(bytes.size()), record), PARSE_VERSIONS_OK);
    EXPECT_EQ(record.licenseAgreementId, 300);
    EXPECT_EQ(record.licenseAgreementIdMin, -7);
    EXPECT_EQ(record.channelNames, (std::vector<std::string>{"stable", "beta"}));
    EXPECT_EQ(channelVersionNumber(record, "stable"), 2000000);
    EXPECT_EQ(channelVersionNumber(record, "beta"), -2);
    EXPECT_EQ(channelVersionString(record, "beta"), "minus two");
}

} // namespace
