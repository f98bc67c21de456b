#pragma once

// Step 6 of the setup wizard: offers to start the bridge at login; the choice is stored and
// applied (XDG autostart entry) only on "Continue".

#include "platform/StoredNames.h"

#include <QWidget>

#include <functional>

class QCheckBox;

class AutoStartStep : public QWidget
{
    Q_OBJECT
public:
    AutoStartStep(std::function<void()> onNext, bool startAtLogin, QWidget *parent = nullptr);

    bool startAtLogin() const;
    // Stores the choice and registers or removes the login item.
    static void setStartAtLogin(bool enabled);
    void submit();

private:
    std::function<void()> m_onNext;
    QCheckBox *m_switch = nullptr;
};
