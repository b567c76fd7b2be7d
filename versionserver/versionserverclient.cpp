/*
 * Builds the version server's query URL and decodes the server's protobuf Versions answer into a
 * VersionQueryResult, which the two lookup functions then read by channel name.
 */
#include "versionserverclient.h"

#include "UpdateMessage.pb.h"

#include <climits>

std::string versionServerUrl()
{
    // Scheme and host come from compile-time macros, so the URL is fixed per build.
    return std::string(VM3_SERVER_SCHEME) + "://" + VM3_VERSION_SERVER_HOST + "/vm3-client-2";
}

int parseVersions(const void *data, uint32_t length, VersionQueryResult &result)
{
    if (!data)
        return PARSE_VERSIONS_NO_DATA;
    // The library takes an int length; anything larger cannot be an answer.
    if (length > uint32_t(INT_MAX))
        return PARSE_VERSIONS_UNDECODABLE;

    com::velmorine::update::Versions message;
    if (!message.ParseFromArray(data, int(length)))
        return PARSE_VERSIONS_UNDECODABLE;

    // Filling a fresh record and moving it in at the end replaces the caller's earlier channels
    // rather than appending to them.
    VersionQueryResult decoded;
    decoded.licenseAgreementId = message.licenseagreementid();
    decoded.licenseAgreementIdMin = message.licenseagreementidmin();
    for (const auto &channel : message.channels()) {
        decoded.channelNames.push_back(channel.name());
        // emplace keeps an existing key, so for channels a, b, a the map holds the first a while
        // channelNames lists all three.
        decoded.channelVersions.emplace(channel.name(),
                                        ChannelVersion{channel.version_number(), channel.version_string()});
    }
    result = std::move(decoded);
    return PARSE_VERSIONS_OK;
}

std::string channelVersionString(const VersionQueryResult &result, const std::string &name)
{
    const auto it = result.channelVersions.find(name);
    return it == result.channelVersions.end() ? std::string() : it->second.versionString;
}

int32_t channelVersionNumber(const VersionQueryResult &result, const std::string &name)
{
    const auto it = result.channelVersions.find(name);
    return it == result.channelVersions.end() ? 0 : it->second.versionNumber;
}
