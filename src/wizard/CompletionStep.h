#pragma once
// Step 7 of the setup wizard: makes sure the bridge runs with the current OpenClaw settings, shows
// three live status lines (relay link, OpenClaw, pairing) and hands back to the tray with "Done".

#include <QPointer>
#include <QWidget>

#include <functional>

class AccountSession;
class BridgeManager;
class QLabel;

class CompletionStep : public QWidget
{
    Q_OBJECT
public:
    CompletionStep(BridgeManager *bridgeManager, AccountSession &session, std::function<void()> onComplete,
                   QWidget *parent = nullptr);

    void ensureBridgeRunning();
    // The three lines' states, in order: relay connected, OpenClaw reachable, bridge paired.
    bool relayOk() const;
    bool openClawOk() const;
    bool pairedOk() const;

private:
    QWidget *statusRow(const QString &icon, const QString &title, QLabel **mark);
    void refresh();

    QPointer<BridgeManager> m_bridgeManager;
    AccountSession &m_session;
    std::function<void()> m_onComplete;
    QLabel *m_relayMark = nullptr;
    QLabel *m_openClawMark = nullptr;
    QLabel *m_pairedMark = nullptr;
};
