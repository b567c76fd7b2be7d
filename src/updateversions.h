#pragma once
// The version server's answer as it travels through signals: channel name ->
// (version number as unsigned decimal text, version text). Empty when no
// usable answer arrived.
#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

typedef QPair<QString, QString> UpdateVersionPair;
typedef QHash<QString, UpdateVersionPair> UpdateVersions;
Q_DECLARE_METATYPE(UpdateVersions)

// Registers the type under the name "UpdateVersions" for queued connections.
void registerUpdateVersionsMetaType();

// The entry for channel 0 "stable", 1 "beta" or 2 "alpha"; two empty strings
// for another number or a channel the server did not send.
UpdateVersionPair versionForChannel(const UpdateVersions &versions, int channel);
