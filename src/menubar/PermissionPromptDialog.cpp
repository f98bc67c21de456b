#include "menubar/PermissionPromptDialog.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <memory>

PermissionPromptDialog::PermissionPromptDialog(QObject *parent) : QObject(parent) {}

PermissionPromptDialog::~PermissionPromptDialog()
{
    // Closing them answers their calls as dismissed.
    const QList<QMessageBox *> open = m_open;
    for (QMessageBox *box : open)
        box->deleteLater();
}

QList<QMessageBox *> PermissionPromptDialog::openPrompts() const
{
    return m_open;
}

void PermissionPromptDialog::ask(const AgentIdentity &agent, const QString &tool,
                                 std::function<void(Answer)> answer)
{
    auto *box = new QMessageBox();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(QStringLiteral("Olvara Bridge"));
    box->setText(agent.name + QStringLiteral(" wants permission"));
    box->setInformativeText(QStringLiteral("Allow ") + agent.name + QStringLiteral(" to use ") + tool +
                            QStringLiteral("? This can be changed later in Settings."));
    // One role for all three keeps them in this order on every desktop.
    QPushButton *allow = box->addButton(QStringLiteral("Allow"), QMessageBox::ActionRole);
    QPushButton *allowOnce = box->addButton(QStringLiteral("Allow Once"), QMessageBox::ActionRole);
    QPushButton *deny = box->addButton(QStringLiteral("Deny"), QMessageBox::ActionRole);
    box->setDefaultButton(allowOnce);

    auto answered = std::make_shared<bool>(false);
    auto deliver = [answered, answer](Answer a) {
        if (*answered)
            return;
        *answered = true;
        answer(a);
    };
    QPointer<PermissionPromptDialog> self(this);
    connect(box, &QMessageBox::finished, this, [box, allow, allowOnce, deny, deliver] {
        QAbstractButton *clicked = box->clickedButton();
        if (clicked == allow)
            deliver(Answer::Allow);
        else if (clicked == allowOnce)
            deliver(Answer::AllowOnce);
        else if (clicked == deny)
            deliver(Answer::Deny);
        else
            deliver(Answer::Dismissed);
    });
    // A prompt that goes away unanswered still resumes its call, later, on the main thread.
    connect(box, &QObject::destroyed, qApp, [self, box, deliver] {
        if (self)
            self->m_open.removeOne(box);
        QMetaObject::invokeMethod(
            qApp, [deliver] { deliver(Answer::Dismissed); }, Qt::QueuedConnection);
    });
    m_open.append(box);

    box->open();
    box->raise();
    box->activateWindow();
    Q_EMIT promptOpened(box);
}
