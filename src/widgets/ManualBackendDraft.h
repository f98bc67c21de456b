#pragma once

// One agent backend typed in by hand (an OpenAI-compatible server or a remote MCP server), as the
// add-backend form hands it to the agent backends window and the wizard's agent step.

#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

struct ManualBackendDraft
{
    // What to connect to. `url` is the base URL of an OpenAI-compatible server or the endpoint of a
    // remote MCP server; `model` is used by OpenAI-compatible only. An empty API key field is absent.
    struct Kind
    {
        enum Type { OpenAICompatible, MCPHTTP };

        Type type = OpenAICompatible;
        QUrl url;
        std::optional<QString> apiKey;
        QString model;

        static Kind openAICompatible(const QUrl &baseURL, const std::optional<QString> &apiKey,
                                     const QString &model);
        static Kind mcpHTTP(const QUrl &endpoint, const std::optional<QString> &apiKey);

        QUrl baseURL() const { return url; }
        QUrl endpoint() const { return url; }

        bool operator==(const Kind &) const = default;
    };

    QUuid id;            // new and random for every draft
    QString displayName; // as typed
    Kind kind;

    static ManualBackendDraft make(const QString &displayName, const Kind &kind);
};

Q_DECLARE_METATYPE(ManualBackendDraft)
