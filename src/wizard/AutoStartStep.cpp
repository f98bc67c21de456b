/*
 * Builds the wizard page that asks whether to launch at login, with a check box seeded from the
 * caller's value and a Continue button. Toggling the box writes nothing. Only submit applies the
 * choice through the login-item layer, records the real outcome in the shared settings, and then
 * calls the next-step callback. Because setStartAtLogin is static, other code can apply the same
 * choice without this page.
 */
#include "wizard/AutoStartStep.h"

#include "platform/Logging.h"
#include "platform/LoginItem.h"
#include "platform/Settings.h"
#include "widgets/ViewStyle.h"
#include "wizard/WizardUi.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

AutoStartStep::AutoStartStep(std::function<void()> onNext, bool startAtLogin, QWidget *parent)
    : QWidget(parent), m_onNext(std::move(onNext))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(24);
    layout->addStretch(1);
    layout->addWidget(
        WizardUi::symbolLabel(QStringLiteral("arrow.clockwise.circle"), 48, ViewStyle::accent(), this), 0,
        Qt::AlignHCenter);
    layout->addWidget(
        WizardUi::boldLabel(QStringLiteral("Start Automatically?"), WizardUi::TextStyle::title2, this), 0,
        Qt::AlignHCenter);
    layout->addWidget(
        WizardUi::paragraph(QStringLiteral("Olvara Bridge can start automatically when you log in, so "
                                           "your AI companion is always reachable."),
                            380, WizardUi::TextStyle::body, this),
        0, Qt::AlignHCenter);
    m_switch = new QCheckBox(QStringLiteral("Start at Login"), this);
    m_switch->setObjectName(QStringLiteral("startAtLoginSwitch"));
    // The box shows only the value passed in; the constructor does not query the login item
    // itself.
    m_switch->setChecked(startAtLogin);
    m_switch->setMaximumWidth(200);
    layout->addWidget(m_switch, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    auto *next = WizardUi::prominentButton(QStringLiteral("Continue"), this);
    next->setObjectName(QStringLiteral("continueButton"));
    // As the default button, Return on this page runs submit.
    next->setDefault(true);
    connect(next, &QPushButton::clicked, this, &AutoStartStep::submit);
    layout->addLayout(WizardUi::forwardRow(next));
}

bool AutoStartStep::startAtLogin() const
{
    return m_switch->isChecked();
}

void AutoStartStep::setStartAtLogin(bool enabled)
{
    // Holds whether the requested register or unregister call succeeded, not the resulting state.
    const bool applied = enabled ? LoginItem::registerItem() : LoginItem::unregisterItem();
    // The stored value follows what is really in place, so the menu's check mark never claims a
    // login item that could not be written.
    const bool registered = applied ? enabled : LoginItem::isRegistered();
    // A failure is only logged; the setting is still written. For example, if enabling fails and
    // isRegistered reports false, false is stored.
    if (!applied)
        qCWarning(lcMenuBar, "Could not %s the login item", enabled ? "register" : "unregister");
    Settings::shared().setStartAtLogin(registered);
}

void AutoStartStep::submit()
{
    // The choice is applied and stored before the callback, so the next step already sees the
    // updated settings.
    setStartAtLogin(startAtLogin());
    if (m_onNext)
        m_onNext();
}
