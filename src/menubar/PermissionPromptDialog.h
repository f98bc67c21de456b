#pragma once

// The permission prompt for sensitive agent tools: one modal alert per question, opened with open()
// (no nested event loop), so several can be open at once and each answers its own call exactly once.
// Closing the app closes every open alert first, each answered Dismissed: an alert without an
// escape button would otherwise refuse to close and hold the quit.
// A key or click meant for another window must not grant an agent anything: the alert stands above
// every window of the app and asks for attention, but never takes the keyboard itself (the person
// turns to it); it ignores keys and clicks until it has been on screen with the keyboard for a second,
// and it has no default button (Return answers nothing); Escape and its close box close it unanswered.
// Alerts open at once stand apart.

#include "inbound/PermissionPrompter.h"

#include <QObject>

#include <chrono>

class QMessageBox;

class PermissionPromptDialog : public QObject, public PermissionPrompter
{
    Q_OBJECT
public:
    explicit PermissionPromptDialog(QObject *parent = nullptr);
    ~PermissionPromptDialog() override;

    void ask(const AgentIdentity &agent, const QString &tool, std::function<void(Answer)> answer,
             std::shared_ptr<CallCancellation> withdrawn = nullptr) override;

    // How long an alert ignores keys and clicks once it is on screen with the keyboard.
    void setInputGuard(std::chrono::milliseconds guard) { m_inputGuard = guard; }
    std::chrono::milliseconds inputGuard() const { return m_inputGuard; }

    // The alerts still waiting for the person (tests click their buttons).
    QList<QMessageBox *> openPrompts() const;
    // Closes every open alert at once, each answered Dismissed.
    void dismissAll();

Q_SIGNALS:
    void promptOpened(QMessageBox *box);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QList<QMessageBox *> m_open;
    std::chrono::milliseconds m_inputGuard{1000};
};
