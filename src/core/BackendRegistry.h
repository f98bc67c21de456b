#pragma once

// The process-wide list of agent backends in registration order, with the primary backend that
// answers when a relay message names none or an unknown one. A replaced backend is disconnected and
// kept until nothing else holds it. It also knows which backends are still starting, so that a chat
// can wait for one rather than fail. Main thread only.

#include "core/AgentBackend.h"

#include <QHash>
#include <QObject>
#include <QPointer>

class BackendRegistry : public QObject
{
    Q_OBJECT
public:
    static BackendRegistry &shared();

    QList<AgentBackendPtr> backends() const { return m_backends; }
    std::optional<QString> primaryBackendId() const { return m_primaryBackendId; }

    // `register` is a C++ keyword. Drops every backend with the same id, disconnecting each one that
    // is another object than the new one.
    void registerBackend(const AgentBackendPtr &backend);
    AgentBackendPtr backend(const QString &withId) const;
    // Connects each backend of the list taken now, one after another; failures are dropped.
    void connectAll(std::function<void()> done = {});
    // Connects one backend, counted as starting until it has answered.
    void connectBackend(const AgentBackendPtr &backend, std::function<void(Result<void>)> done = {});
    // Starting: taken by connectAll() or connectBackend() and not yet answered (waiting its turn
    // included), or connecting by its own state (a connect started elsewhere).
    bool isStarting(const AgentBackendPtr &backend) const;
    // Runs `done` from the event loop, unless `context` has gone, once `backend` has finished
    // starting, with the outcome of its start; with success at once when it is not starting.
    void whenStarted(const AgentBackendPtr &backend, QObject *context,
                     std::function<void(const Result<void> &)> done);
    void disconnectAll(std::function<void()> done = {});
    void unregister(const QString &backendId, std::function<void()> done = {});

    void resetForTesting();

Q_SIGNALS:
    void backendsChanged();
    void primaryBackendIdChanged();

private:
    explicit BackendRegistry(QObject *parent = nullptr);
    void setPrimary(const std::optional<QString> &id);
    void beginStart(const AgentBackend *backend);
    void endStart(const AgentBackend *backend, const Result<void> &outcome);

    QList<AgentBackendPtr> m_backends;
    // Replaced backends still held elsewhere once their disconnect has finished. A connection attempt
    // holds them only from inside its network reply; letting that be the last owner would destroy the
    // backend (and the reply's manager) from within the reply's own destruction. They are let go at a
    // later registration, once nothing else holds them.
    QList<AgentBackendPtr> m_retired;
    std::optional<QString> m_primaryBackendId;
    struct Start
    {
        int pending = 0; // connects asked for and not yet answered
        QList<QPair<QPointer<QObject>, std::function<void(const Result<void> &)>>> waiting;
    };
    // By object, not by id: a replaced backend's start is not its successor's. The walk or the
    // connect that counts a backend here holds it until it has answered.
    QHash<const AgentBackend *, Start> m_starting;
};
