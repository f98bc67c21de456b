#pragma once

// Reads one chat stream to its end for a test: every chunk in order, then the end (error or none).

#include "core/AgentBackend.h"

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

    bool wait(int timeoutMs = 20000) const
    {
        auto d = data;
        return QTest::qWaitFor([d] { return d->finished; }, timeoutMs);
    }
    bool waitForChunks(int count, int timeoutMs = 20000) const
    {
        auto d = data;
        return QTest::qWaitFor([d, count] { return d->chunks.size() >= count || d->finished; }, timeoutMs);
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
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 30000))
        return Result<void>::failure({QStringLiteral("test"), 0, QStringLiteral("connect did not finish")});
    return *outcome;
}

inline bool disconnectAndWait(AgentBackend &backend)
{
    bool done = false;
    backend.disconnect([&] { done = true; });
    return QTest::qWaitFor([&] { return done; }, 30000);
}

inline ChatRequest userSays(const QString &text)
{
    ChatRequest request;
    request.messages = {{QStringLiteral("user"), text}};
    return request;
}
