#pragma once

// The permission prompt for sensitive agent tools: one modal alert per question, opened with open()
// (no nested event loop), so several can be open at once and each answers its own call exactly once.

#include "inbound/PermissionPrompter.h"

#include <QObject>

class QMessageBox;

class PermissionPromptDialog : public QObject, public PermissionPrompter
{
    Q_OBJECT
public:
    explicit PermissionPromptDialog(QObject *parent = nullptr);
    ~PermissionPromptDialog() override;

    void ask(const AgentIdentity &agent, const QString &tool, std::function<void(Answer)> answer) override;

    // The alerts still waiting for the person (tests click their buttons).
    QList<QMessageBox *> openPrompts() const;

Q_SIGNALS:
    void promptOpened(QMessageBox *box);

private:
    QList<QMessageBox *> m_open;
};
