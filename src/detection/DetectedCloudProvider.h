#pragma once

// A cloud provider configured in the OpenClaw configuration file, with its model entries.

#include <QList>
#include <QString>

struct DetectedCloudModel
{
    QString id;
    QString name;
    QString providerId;
    qint64 contextWindow = 0;
    bool reasoning = false;
};

struct DetectedCloudProvider
{
    QString id;
    QString displayName;
    bool hasAPIKey = false;
    QList<DetectedCloudModel> models;
};

// The name shown for a provider key: the known table, else the key capitalised word by word.
QString cloudProviderDisplayName(const QString &providerKey);

// Values of "apiKey" that mean no key was set.
bool isPlaceholderAPIKey(const QString &apiKey);

// Provider keys that are never listed as cloud providers.
bool isExcludedCloudProviderId(const QString &providerKey);

// Stable sort by display name, case-sensitive, by code point after canonical composition.
void sortCloudProvidersByDisplayName(QList<DetectedCloudProvider> &providers);
