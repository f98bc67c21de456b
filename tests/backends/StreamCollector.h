#pragma once

// Reads one chat stream to its end for a test: every chunk in order, then the end (error or none).

#include "core/AgentBackend.h"
#include "support/TestTime.h"

#include <QTest>

#include <memory>

struct StreamCollector
{
    struct Data
    {
        QList<ChatChunk> chunks;
        std::optional<Error> error;
        bool finished = false;
    };
    std::shared_ptr<Data> data = std::make_shared<Data>();

    explicit StreamCollector(ChatStream *stream)
    {
        auto d = data;
        QObject::connect(stream, &ChatStream::chunk, stream,
                         [d](const ChatChunk &c) { d->chunks.append(c); });
        QObject::connect(stream, &ChatStream::finished, stream, [d](const std::optional<Error> &e) {
            d->error = e;
            d->finished = true;
        });
    }

    // Every stream ends (an answer, an error, a time limit of the backend's): within the program's time.
    bool wait() const
    {
        auto d = data;
        return OlvaraTest::waitFor([d] { return d->finished; });
    }
    bool waitForChunks(int count) const
    {
        auto d = data;
        return OlvaraTest::waitFor([d, count] { return d->chunks.size() >= count || d->finished; });
    }

    // "d:Hel", "f:Hello" for each chunk, for compact comparisons.
    QStringList summary() const
    {
        QStringList out;
        for (const ChatChunk &c : data->chunks)
            out.append((c.kind == ChatChunk::Delta   ? QStringLiteral("d:")
                        : c.kind == ChatChunk::Final ? QStringLiteral("f:")
                                                     : QStringLiteral("e:")) +
                       c.text);
        return out;
    }
    QString errorText() const { return data->error ? data->error->description() : QString(); }
};

// connect()/disconnect() of a backend, waited for.
inline Result<void> connectAndWait(AgentBackend &backend)
{
    std::optional<Result<void>> outcome;
    backend.connect([&](Result<void> r) { outcome = r; });
    if (!OlvaraTest::waitFor([&] { return outcome.has_value(); }))
        return Result<void>::failure({QStringLiteral("test"), 0, QStringLiteral("connect did not finish")});
    return *outcome;
}

inline bool disconnectAndWait(AgentBackend &backend)
{
    bool done = false;
    backend.disconnect([&] { done = true; });
    return OlvaraTest::waitFor([&] { return done; });
}

inline ChatRequest userSays(const QString &text)
{
    ChatRequest request;
    request.messages = {{QStringLiteral("user"), text}};
    return request;
}
