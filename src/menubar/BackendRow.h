#pragma once

// One row of the agent backends window: the backend's live state as a coloured dot, its name and id,
// why it failed when it did, and the "Test" and remove buttons.

#include "core/AgentBackend.h"

#include <QWidget>

class QLabel;
class QPushButton;

class BackendRow : public QWidget
{
    Q_OBJECT
public:
    explicit BackendRow(const AgentBackendPtr &backend, QWidget *parent = nullptr);

    AgentBackendPtr backend() const { return m_backend; }
    BackendConnectionState state() const { return m_state; }

    // gray, yellow, green, red for disconnected, connecting, connected, error.
    static QColor statusColour(const BackendConnectionState &state);

    // "Test": connects the backend; the outcome shows only through its published state.
    void testConnection();
    // The trash button: unregisters the backend (the stored configurations stay).
    void remove();

private:
    void setState(const BackendConnectionState &state);

    AgentBackendPtr m_backend;
    BackendConnectionState m_state = BackendConnectionState::disconnected();
    QLabel *m_dot = nullptr;
    QLabel *m_error = nullptr; // the failure's text, shown only in the error state
};
