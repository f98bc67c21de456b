#pragma once

// The permission prompt for sensitive agent tools: one modal alert per question, opened with open()
// (no nested event loop), so several can be open at once and each answers its own call exactly once.
// Closing the app closes every open alert first, each answered Dismissed: an alert without an
// escape button would otherwise refuse to close and hold the quit.
// A key or click meant for another window must not grant an agent anything: the alert stands above
// every window of the app and asks for attention, but never takes the keyboard itself (the person
// turns to it). It takes a click once it has been on screen for a second, a key once it has also had
// the keyboard that long, and neither while input comes faster than a person's deliberate pause
// (typing or clicking carried on from elsewhere), all timed by the events' own times; while it holds
// input its buttons are unavailable and a line says to take a moment. A click it holds moves no focus
// and, on X11, leaves the keyboard with the program that had it; a key moves the focus only from the
// alert in front, and first to "Allow Once", the answer that lasts least. It comes up where the pointer
// is not. It has no default button (Return answers nothing); Escape and its close box close it
// unanswered. The agent's name is shown as plain text. Alerts open at once stand apart; while any
// waits, WaitingPrompts says so to the tray.

#include "inbound/PermissionPrompter.h"

#include <QList>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

class QMessageBox;
class QWidget;

// The prompts of the process still waiting for the person, whichever dialog opened them: the tray
// shows that agents wait and brings their prompts forward.
class WaitingPrompts : public QObject
{
    Q_OBJECT
public:
    static WaitingPrompts &shared();

    int count() const { return int(m_prompts.size()); }
    // Shows each on the screen above other windows; the one the window manager stacks in front gets
    // the keyboard.
    void bringForward();

Q_SIGNALS:
    void countChanged(int count);

private:
    friend class PermissionPromptDialog;
    void add(QWidget *prompt);
    void remove(QWidget *prompt);

    QList<QWidget *> m_prompts;
};

// When the last key or click reached one of the alerts (its event's own time, ms), shared by them.
class PromptPace : public QObject
{
    Q_OBJECT
public:
    std::optional<qint64> last;
    bool lastHeld = false;
    std::chrono::milliseconds pause{500};
    bool inStream(qint64 at) const;
    void note(qint64 at, bool held);

Q_SIGNALS:
    void input();
};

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
    // Input that follows the last key or click on any of the alerts sooner than this is held as well.
    void setDeliberatePause(std::chrono::milliseconds pause) { m_pace->pause = pause; }
    std::chrono::milliseconds deliberatePause() const { return m_pace->pause; }
    // The clock keys and clicks are timed by (ms; the X server's on X11): now, as read on it.
    static qint64 eventClock();
    // The platform's double-click interval, at least 500 ms.
    static std::chrono::milliseconds platformPause();

    using Pace = PromptPace;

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
    std::shared_ptr<Pace> m_pace;
};
