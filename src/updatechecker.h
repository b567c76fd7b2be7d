#pragma once
// The one-shot query of the version server. Emits update_available exactly
// once (empty on any failure), then deletes itself.
#include "updateversions.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    explicit UpdateChecker(QObject *parent = nullptr);

    // Queries the compiled-in version server; returns at once.
    void startCheck();
    // The same against another server (tests point it at their own).
    void startCheck(const QUrl &url);

    // The compiled-in query URL as a QUrl.
    static QUrl defaultUrl();

signals:
    void update_available(UpdateVersions versions);

private slots:
    void on_updateCheckAvailable(QByteArray updateData);
};
