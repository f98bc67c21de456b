#pragma once

// What one framework check found: absent, installed or running, a note for the person and, where
// the bridge can talk to it, a suggested way to connect.

#include "backends/BackendConfig.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

struct DetectedFramework
{
    enum class Status { notFound, installed, running };

    QString id;
    QString displayName;
    Status status = Status::notFound;
    std::optional<BackendConfig> suggestedBackend; // how the bridge could connect
    std::optional<QString> notes;

    bool operator==(const DetectedFramework &other) const = default;

    // "NOT FOUND", "INSTALLED", "RUNNING".
    static QString statusWord(Status status);
};
