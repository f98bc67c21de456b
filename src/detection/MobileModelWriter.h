#pragma once

// Writes the chosen mobile model into the OpenClaw configuration file: the "mobile" agent's
// primary model, the provider's model entry and, where the file keeps them, the default models.
// The file is replaced atomically with its permissions kept; nothing the person configured is
// overwritten, and a member of an unexpected kind on the way makes it write nothing.

#include <QString>

class MobileModelWriter
{
public:
    // "apiKey" given to a provider that gets the local defaults; marks it as needing no key.
    static const QString localProviderPlaceholderAPIKey;

    // True exactly when the file at `path` was replaced.
    static bool write(const QString &path, const QString &model, qint64 contextWindow, qint64 maxTokens,
                      const QString &ollamaHost);
};
