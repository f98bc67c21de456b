#pragma once

// The process-wide list of agent backends in registration order, with the primary backend that
// answers when a relay message names none or an unknown one. A replaced backend is disconnected and
// kept until nothing else holds it. Main thread only.

#include "core/AgentBackend.h"

#include <QObject>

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
    void disconnectAll(std::function<void()> done = {});
    void unregister(const QString &backendId, std::function<void()> done = {});

    void resetForTesting();

Q_SIGNALS:
    void backendsChanged();
    void primaryBackendIdChanged();

private:
    explicit BackendRegistry(QObject *parent = nullptr);
    void setPrimary(const std::optional<QString> &id);

    QList<AgentBackendPtr> m_backends;
    // Replaced backends still held elsewhere once their disconnect has finished. A connection attempt
    // holds them only from inside its network reply; letting that be the last owner would destroy the
    // backend (and the reply's manager) from within the reply's own destruction. They are let go at a
    // later registration, once nothing else holds them.
    QList<AgentBackendPtr> m_retired;
    std::optional<QString> m_primaryBackendId;
};
