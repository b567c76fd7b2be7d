#pragma once
// Client side of the version server: the query URL and the decoding of its
// answer (a `Versions` message) into plain standard-library types.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ChannelVersion {
    int32_t versionNumber = 0;
    std::string versionString;
};

struct VersionQueryResult {
    int32_t licenseAgreementId = 0;
    int32_t licenseAgreementIdMin = 0;                     // 0 when the server sent none
    std::vector<std::string> channelNames;                 // message order, duplicates included
    std::map<std::string, ChannelVersion> channelVersions; // first occurrence of a name wins
};

// Result codes of parseVersions.
enum ParseVersionsResult : int {
    PARSE_VERSIONS_OK = 0,
    PARSE_VERSIONS_NO_DATA = 1,
    PARSE_VERSIONS_UNDECODABLE = 2,
};

// The fixed query URL: plain HTTP, the compiled-in host, "/vm3-client-2".
std::string versionServerUrl();

// Decodes an answer. On any result other than PARSE_VERSIONS_OK the record is
// left untouched; an answer lacking a required field counts as undecodable.
int parseVersions(const void *data, uint32_t length, VersionQueryResult &result);

// The stored values for a channel name, or "" and 0 for a name not sent.
std::string channelVersionString(const VersionQueryResult &result, const std::string &name);
int32_t channelVersionNumber(const VersionQueryResult &result, const std::string &name);
