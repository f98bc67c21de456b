#pragma once

// The "Agent Backends" window's content: the registered backends with their live state, "Test" and
// remove per backend, and "+" for a backend typed in by hand, which BackendConfigStore::addOrReplace
// registers, stores and connects at once. Observes BackendRegistry::shared().

#include "widgets/AddManualBackendSheet.h"
#include "widgets/ManualBackendDraft.h"

#include <QPointer>
#include <QWidget>

class BackendRow;
class QLabel;
class QVBoxLayout;

class AgentBackendSettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit AgentBackendSettingsView(QWidget *parent = nullptr);

    // "+": opens the add-backend form over the window.
    void showAddSheet();
    bool showingAddSheet() const { return !m_addSheet.isNull(); }
    AddManualBackendSheet *addSheet() const { return m_addSheet; }

    // Builds the backend, registers it, appends its configuration to the stored list and saves it,
    // then connects every registered backend.
    void addBackend(const ManualBackendDraft &draft);

    QList<BackendRow *> rows() const;

private:
    void rebuildRows();

    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_emptyLabel = nullptr;
    QPointer<AddManualBackendSheet> m_addSheet;
};
