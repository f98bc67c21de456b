#pragma once

// What one framework check found: absent, installed or running, a note for the person and, where
// the bridge can talk to it, a suggested way to connect.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

struct DetectedFramework
{
    enum class Status { notFound, installed, running };

    // How the bridge could connect; only the fields of `kind` are meaningful.
    struct SuggestedBackend
    {
        enum class Kind { openclaw, mcpStdio, openAICompatible, none };

        Kind kind = Kind::none;
        QUrl endpoint;                // openclaw
        std::optional<QString> token; // openclaw
        QString command;              // mcpStdio: full path of the executable
        QStringList arguments;        // mcpStdio
        QUrl baseURL;                 // openAICompatible
        std::optional<QString> model; // openAICompatible
        QString displayName;          // mcpStdio, openAICompatible

        static SuggestedBackend openclaw(const QUrl &endpoint,
                                         const std::optional<QString> &token = std::nullopt);
        static SuggestedBackend mcpStdio(const QString &command, const QStringList &arguments,
                                         const QString &displayName);
        static SuggestedBackend openAICompatible(const QUrl &baseURL, const std::optional<QString> &model,
                                                 const QString &displayName);
        static SuggestedBackend none();

        // Same case and same payload of that case.
        bool operator==(const SuggestedBackend &other) const;
    };

    QString id;
    QString displayName;
    Status status = Status::notFound;
    std::optional<SuggestedBackend> suggestedBackend;
    std::optional<QString> notes;

    bool operator==(const DetectedFramework &other) const = default;

    // "NOT FOUND", "INSTALLED", "RUNNING".
    static QString statusWord(Status status);
};
