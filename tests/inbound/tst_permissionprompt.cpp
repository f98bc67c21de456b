// The real permission prompt (a modal alert opened without a nested event loop) on Qt's offscreen
// platform: several prompts open at once, each answers its own waiting call exactly once.
#include "inbound/AgentPermissionStore.h"
#include "menubar/PermissionPromptDialog.h"
#include "platform/Settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

namespace {

AgentIdentity agent(int i)
{
    return AgentIdentity{QStringLiteral("%1").arg(i, 32, 10, QLatin1Char('0')),
                         QStringLiteral("Agent %1").arg(i), QStringLiteral("1.0")};
}

QAbstractButton *button(QMessageBox *box, const QString &text)
{
    const QList<QAbstractButton *> buttons = box->buttons();
    for (QAbstractButton *b : buttons) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

} // namespace

class TestPermissionPrompt : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void alertTextAndButtons();
    void severalPromptsAtOnce();
    void closedPromptRefusesOnce();
    void throughTheStore();
};

void TestPermissionPrompt::alertTextAndButtons()
{
    PermissionPromptDialog dialog;
    int answers = 0;
    dialog.ask(agent(1), QStringLiteral("olvara.speak"), [&](PermissionPrompter::Answer) { ++answers; });
    QCOMPARE(answers, 0);
    QCOMPARE(dialog.openPrompts().size(), 1);
    QMessageBox *box = dialog.openPrompts().first();
    QVERIFY(box->isVisible());
    QVERIFY(box->isModal());
    QCOMPARE(box->text(), QStringLiteral("Agent 1 wants permission"));
    QCOMPARE(box->informativeText(),
             QStringLiteral("Allow Agent 1 to use olvara.speak? This can be changed later in Settings."));
    QStringList texts;
    for (QAbstractButton *b : box->buttons())
        texts << b->text();
    QCOMPARE(texts,
             (QStringList{QStringLiteral("Allow"), QStringLiteral("Allow Once"), QStringLiteral("Deny")}));
    button(box, QStringLiteral("Deny"))->click();
    QTRY_COMPARE(answers, 1);
}

void TestPermissionPrompt::severalPromptsAtOnce()
{
    PermissionPromptDialog dialog;
    QList<QList<PermissionPrompter::Answer>> answers(3);
    for (int i = 0; i < 3; ++i)
        dialog.ask(agent(i), QStringLiteral("olvara.notify_user"),
                   [&answers, i](PermissionPrompter::Answer a) { answers[i] << a; });
    QCOMPARE(dialog.openPrompts().size(), 3);
    const QList<QMessageBox *> boxes = dialog.openPrompts();
    button(boxes[1], QStringLiteral("Allow Once"))->click();
    button(boxes[2], QStringLiteral("Allow"))->click();
    button(boxes[0], QStringLiteral("Deny"))->click();
    QTRY_VERIFY(dialog.openPrompts().isEmpty()); // each alert goes away once answered
    QTest::qWait(10);                            // room for a stray second answer
    QCOMPARE(answers[0], QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Deny});
    QCOMPARE(answers[1], QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::AllowOnce});
    QCOMPARE(answers[2], QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Allow});
}

void TestPermissionPrompt::closedPromptRefusesOnce()
{
    PermissionPromptDialog dialog;
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.speak"), [&](PermissionPrompter::Answer a) { answers << a; });
    dialog.ask(agent(2), QStringLiteral("olvara.speak"), [&](PermissionPrompter::Answer a) { answers << a; });
    const QList<QMessageBox *> boxes = dialog.openPrompts();
    boxes[0]->done(QDialog::Rejected); // closed without a button
    delete boxes[1];                   // gone without being finished at all
    QTRY_COMPARE(answers.size(), 2);
    QTest::qWait(10);
    QCOMPARE(answers, (QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Dismissed,
                                                         PermissionPrompter::Answer::Dismissed}));
}

void TestPermissionPrompt::throughTheStore()
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    AgentPermissionStore store(&settings);
    PermissionPromptDialog dialog;
    store.setPrompter(&dialog);
    QList<bool> first, second;
    store.requestPermission(agent(1), QStringLiteral("olvara.speak"), [&](bool r) { first << r; });
    store.requestPermission(agent(2), QStringLiteral("olvara.speak"), [&](bool r) { second << r; });
    QTRY_COMPARE(dialog.openPrompts().size(), 2);
    button(dialog.openPrompts()[1], QStringLiteral("Allow"))->click();
    button(dialog.openPrompts()[0], QStringLiteral("Deny"))->click();
    QTRY_VERIFY(!first.isEmpty() && !second.isEmpty());
    QTest::qWait(10);
    QCOMPARE(first, QList<bool>{false});
    QCOMPARE(second, QList<bool>{true});
    QCOMPARE(store.decision(agent(1).apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(false));
    QCOMPARE(store.decision(agent(2).apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(true));
}

QTEST_MAIN(TestPermissionPrompt)
#include "tst_permissionprompt.moc"
