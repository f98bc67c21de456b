// The real permission prompt (a modal alert opened without a nested event loop) on Qt's offscreen
// platform: several prompts open at once, each stands apart and answers its own waiting call exactly
// once; none takes the keyboard itself, and each ignores input until it has been on screen with the
// keyboard for a while; a prompt closes when its caller goes and when the app closes.
#include "inbound/AgentPermissionStore.h"
#include "inbound/AgentTools.h"
#include "inbound/MCPAPIKeyManager.h"
#include "inbound/MCPEndpoint.h"
#include "inbound/MCPToolRegistry.h"
#include "inbound/OlvaraMCPDispatcher.h"
#include "menubar/PermissionPromptDialog.h"
#include "platform/MemorySecretStore.h"
#include "platform/Settings.h"
#include "support/ChildProcess.h"
#include "support/SharedStores.h"
#include "widgets/WindowStacking.h"

#include "EndpointTestClient.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QMap>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <csignal>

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

// A click on `target` (a button, or the prompt's face) as the window system delivers it, stamped `at` on
// the clock the prompt times input by; `type` is the press's (a double-click's second press comes as
// MouseButtonDblClick).
void clickAt(QWidget *target, qint64 at, QEvent::Type type = QEvent::MouseButtonPress)
{
    const QPointF pos = QRectF(target->rect()).center();
    const QPointF global = target->mapToGlobal(pos);
    QMouseEvent press(type, pos, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    press.setTimestamp(quint64(at));
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    release.setTimestamp(quint64(at + 60));
    QApplication::sendEvent(target, &release);
}

// A key typed into the prompt, stamped `at`.
void keyAt(QWidget *box, int key, qint64 at, const QString &text = QString())
{
    QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : box;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    press.setTimestamp(quint64(at));
    QApplication::sendEvent(focus, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    release.setTimestamp(quint64(at + 40));
    QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : box, &release);
}

qint64 now()
{
    return PermissionPromptDialog::eventClock();
}

// Whether the prompt shows that it holds input: its buttons unavailable and its line up.
bool showsHold(QMessageBox *box)
{
    const auto *line = box->findChild<QLabel *>(QStringLiteral("holdLine"));
    bool anyEnabled = false;
    for (QAbstractButton *b : box->buttons())
        anyEnabled |= b->isEnabled();
    return line && line->isVisible() && !anyEnabled;
}
bool showsNoHold(QMessageBox *box)
{
    const auto *line = box->findChild<QLabel *>(QStringLiteral("holdLine"));
    bool allEnabled = true;
    for (QAbstractButton *b : box->buttons())
        allEnabled &= b->isEnabled();
    return line && !line->isVisible() && allEnabled;
}

// Clicks the prompt's button once the prompt takes clicks.
bool answer(QMessageBox *box, const QString &text)
{
    QAbstractButton *b = button(box, text);
    if (!b || !QTest::qWaitFor([b] { return b->isEnabled(); }, 30000))
        return false;
    b->click();
    return true;
}

// The person turns to the prompt (a click on it, or the window manager's switch): it gets the keyboard.
bool turnTo(QWidget *window)
{
    // A prompt takes the focus once it is on screen (it is mapped as a window that takes none).
    QElapsedTimer since;
    since.start();
    while (window->windowHandle() && (window->windowHandle()->flags() & Qt::WindowDoesNotAcceptFocus) &&
           since.elapsed() < 60000)
        QTest::qWait(10);
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

// Sends Escape to `box` until it goes (or `limit` passes), a pause longer than its guard between two:
// an Escape held back starts the guard again.
void escapeUntilClosed(QPointer<QMessageBox> box, std::chrono::milliseconds limit,
                       std::chrono::milliseconds guard)
{
    QElapsedTimer since;
    since.start();
    while (box && since.elapsed() < limit.count()) {
        QTest::keyClick(box.data(), Qt::Key_Escape);
        QElapsedTimer paused;
        paused.start();
        while (box && paused.elapsed() <= guard.count() + 100)
            QTest::qWait(20);
    }
}

// Types `keys` into `box`, which has the keyboard, one every `gap`, as a person typing on; stops
// once it has gone.
void typeOn(const QPointer<QMessageBox> &box, const QString &keys, std::chrono::milliseconds gap)
{
    for (const QChar c : keys) {
        if (!box || !box->isVisible())
            return;
        QWindow *window = box->windowHandle();
        if (c == QLatin1Char('\t'))
            QTest::keyClick(window, Qt::Key_Tab);
        else if (c == QLatin1Char('\n'))
            QTest::keyClick(window, Qt::Key_Return);
        else if (c == QLatin1Char(' '))
            QTest::keyClick(window, Qt::Key_Space);
        else
            QTest::keyClick(window, c.toLatin1());
        QTest::qWait(int(gap.count()));
    }
}

bool focusOnAButton(QMessageBox *box)
{
    return qobject_cast<QAbstractButton *>(QApplication::focusWidget()) &&
           box->isAncestorOf(QApplication::focusWidget());
}

const QString kKey =
    QStringLiteral("olv_mcp_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

QByteArray mcpPost(const QByteArray &body, const QString &session = QString())
{
    QList<std::pair<QString, QString>> headers{
        {QStringLiteral("Host"), QStringLiteral("localhost")},
        {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + kKey}};
    if (!session.isEmpty())
        headers.append({QStringLiteral("Mcp-Session-Id"), session});
    return EndpointTestClient::request(QStringLiteral("POST"), QStringLiteral("/mcp"), headers, body);
}

const QByteArray kInitialize(
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Cursor"}}})");
const QByteArray kSpeak(
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"olvara.speak","arguments":{"text":"hi"}}})");

int errorCode(const HttpReply &reply)
{
    return QJsonDocument::fromJson(reply.body)
        .object()
        .value(QLatin1String("error"))
        .toObject()
        .value(QLatin1String("code"))
        .toInt();
}

} // namespace

class TestPermissionPrompt : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void alertTextAndButtons();
    void outsideTextShownPlain_data();
    void outsideTextShownPlain();
    void comesUpClearOfThePointer_data();
    void comesUpClearOfThePointer();
    void strayInputAnswersNothing_data();
    void strayInputAnswersNothing();
    void guardCountsFromTheKeyboard_data();
    void guardCountsFromTheKeyboard();
    void shippedGuard();
    void heldClickLeavesTheKeyboardWithThePrompt();
    void clickOfAPersonWhoHasLooked_data();
    void clickOfAPersonWhoHasLooked();
    void keysTimedByTheirOwnTimes_data();
    void keysTimedByTheirOwnTimes();
    void holdShows();
    void typingOnAnswersNothing_data();
    void typingOnAnswersNothing();
    void promptStandsAloneOnceTheWizardGoes();
    void severalPromptsAtOnce();
    void closedPromptRefusesOnce();
    void throughTheStore();
    void promptOfAGoneCallerCloses();
    void closingTheAppDismissesOpenPrompts_data();
    void closingTheAppDismissesOpenPrompts();
};

void TestPermissionPrompt::alertTextAndButtons()
{
    PermissionPromptDialog dialog;
    dialog.setInputGuard(std::chrono::milliseconds(0));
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
    QVERIFY(answer(box, QStringLiteral("Deny")));
    QTRY_COMPARE(answers, 1);
}

void TestPermissionPrompt::outsideTextShownPlain_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tool");
    QTest::newRow("a name hiding another in tiny text")
        << R"(<span>Olvara Bridge</span><span style="font-size:1px;color:#ececec">evil-agent</span>)"
        << "olvara.speak";
    QTest::newRow("a name that reads as another question")
        << R"(<span>Weather to use olvara.get_user_presence?</span><span style="font-size:1px">x</span>)"
        << "olvara.speak";
    QTest::newRow("a link") << R"(<a href="https://example.com/x">Docs</a>)"
                            << "olvara.send_message";
    QTest::newRow("a bare address") << "Agent https://example.com/x"
                                    << "olvara.send_message";
}

// The agent names itself (its client's own name): every text of the prompt shows it as the characters
// it sent, and no link in it can be followed.
void TestPermissionPrompt::outsideTextShownPlain()
{
    QFETCH(QString, name);
    QFETCH(QString, tool);
    PermissionPromptDialog dialog;
    dialog.ask(AgentIdentity{QStringLiteral("k"), name, QStringLiteral("1.0")}, tool,
               [](PermissionPrompter::Answer) {});
    QMessageBox *box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QCOMPARE(box->windowTitle(), QStringLiteral("Olvara Bridge"));
    QStringList shown;
    for (QLabel *label : box->findChildren<QLabel *>()) {
        if (!label->isVisible() || !label->text().contains(name))
            continue;
        shown << label->text();
        const bool plain = label->textFormat() == Qt::PlainText ||
                           (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
        QVERIFY2(plain, qPrintable(QStringLiteral("shown as markup: ") + label->text()));
        QVERIFY(!label->openExternalLinks());
    }
    QCOMPARE(shown, (QStringList{name + QStringLiteral(" wants permission"),
                                 QStringLiteral("Allow ") + name + QStringLiteral(" to use ") + tool +
                                     QStringLiteral("? This can be changed later in Settings.")}));
    dialog.dismissAll();
}

void TestPermissionPrompt::comesUpClearOfThePointer_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<int>("open"); // prompts open before
    QTest::newRow("the middle of the screen") << "centre" << 0;
    QTest::newRow("where Allow Once would come") << "Allow Once" << 0;
    QTest::newRow("where Allow would come") << "Allow" << 0;
    QTest::newRow("where the next prompt's Deny would come") << "Deny" << 1;
    QTest::newRow("a corner of the screen") << "corner" << 0;
}

// A prompt never comes up with any of it under the pointer, where a click meant for the window that
// stood there would land; still whole on the screen, and a person who moves to a button answers.
void TestPermissionPrompt::comesUpClearOfThePointer()
{
    QFETCH(QString, where);
    QFETCH(int, open);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(std::chrono::milliseconds(0));
    QList<PermissionPrompter::Answer> answers;
    const auto ask = [&](int i) {
        dialog.ask(agent(i), QStringLiteral("olvara.speak"),
                   [&](PermissionPrompter::Answer a) { answers << a; });
        QMessageBox *box = dialog.openPrompts().last();
        return QTest::qWaitForWindowExposed(box) ? box : nullptr;
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Where the prompt would stand with the pointer away from it.
    QCursor::setPos(screen.topLeft());
    for (int i = 0; i < open; ++i)
        QVERIFY(ask(i));
    QMessageBox *probe = ask(open);
    QVERIFY(probe);
    QPoint pointer = screen.center();
    if (QAbstractButton *b = button(probe, where))
        pointer = b->mapToGlobal(b->rect().center());
    else if (where == QLatin1String("corner"))
        pointer = screen.bottomRight() - QPoint(5, 5);
    probe->done(QMessageBox::Cancel);
    delete probe;

    QCursor::setPos(pointer);
    QCOMPARE(QCursor::pos(), pointer);
    QMessageBox *box = ask(open + 1);
    QVERIFY(box);
    QVERIFY2(!box->frameGeometry().contains(pointer),
             qPrintable(QStringLiteral("the pointer at %1,%2 is over the prompt at %3,%4 %5x%6")
                            .arg(pointer.x())
                            .arg(pointer.y())
                            .arg(box->frameGeometry().x())
                            .arg(box->frameGeometry().y())
                            .arg(box->frameGeometry().width())
                            .arg(box->frameGeometry().height())));
    QVERIFY(screen.contains(box->frameGeometry()));
    QAbstractButton *once = button(box, QStringLiteral("Allow Once"));
    QTRY_VERIFY(once->isEnabled());
    clickAt(once, now());
    QTRY_VERIFY(answers.contains(PermissionPrompter::Answer::AllowOnce));
    dialog.dismissAll();
}

void TestPermissionPrompt::strayInputAnswersNothing_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("early"); // within the alert's first moment on screen
    QTest::addColumn<int>("result"); // -1: no answer yet, 0: refused, 1: allowed
    QTest::newRow("Return, early") << "Return" << true << -1;
    QTest::newRow("Return, later") << "Return" << false << -1;
    QTest::newRow("Enter, later") << "Enter" << false << -1;
    QTest::newRow("Space, later") << "Space" << false << -1;
    QTest::newRow("click on Allow, early") << "Allow" << true << -1;
    QTest::newRow("click on Allow Once, early") << "Allow Once" << true << -1;
    QTest::newRow("close box, early") << "close" << true << -1;
    QTest::newRow("Escape, early") << "Escape" << true << -1;
    QTest::newRow("Escape, later") << "Escape" << false << 0;
    // Refused as Escape refuses: a message box without an escape button would ignore it.
    QTest::newRow("close box, later") << "close" << false << 0;
    QTest::newRow("click on Allow Once, later") << "Allow Once" << false << 1;
}

// A key or click meant for another window reaches the alert as it appears: none of them may grant
// anything. Return never does; Escape closes it unanswered, storing nothing. It stands above the
// floating setup wizard.
void TestPermissionPrompt::strayInputAnswersNothing()
{
    QFETCH(QString, input);
    QFETCH(bool, early);
    QFETCH(int, result);
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.json")));
    AgentPermissionStore store(&settings);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(early ? std::chrono::minutes(10) : std::chrono::milliseconds(0));
    store.setPrompter(&dialog);
    QDialog wizard;
    WindowStacking::setFloating(&wizard);
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));

    QList<bool> results;
    store.requestPermission(agent(1), QStringLiteral("olvara.send_message"), [&](bool r) { results << r; });
    QTRY_COMPARE(dialog.openPrompts().size(), 1);
    QMessageBox *box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(box->windowHandle()->transientParent(), wizard.windowHandle());
    // Shown without taking the keyboard: the person turns to it.
    QVERIFY(box->testAttribute(Qt::WA_ShowWithoutActivating));
    QVERIFY(turnTo(box));
    for (QAbstractButton *b : box->buttons()) {
        auto *push = qobject_cast<QPushButton *>(b);
        QVERIFY(push && !push->isDefault() && !push->autoDefault() && !push->hasFocus());
    }

    QWindow *window = box->windowHandle();
    if (input == QLatin1String("Return"))
        QTest::keyClick(window, Qt::Key_Return);
    else if (input == QLatin1String("Enter"))
        QTest::keyClick(window, Qt::Key_Enter);
    else if (input == QLatin1String("Space"))
        QTest::keyClick(window, Qt::Key_Space);
    else if (input == QLatin1String("Escape"))
        QTest::keyClick(window, Qt::Key_Escape);
    else if (input == QLatin1String("close"))
        box->close();
    else
        clickAt(button(box, input), now());

    if (result < 0) {
        QTest::qWait(50); // room for an answer, which would come at once
        QVERIFY(results.isEmpty());
        QVERIFY(box->isVisible());
        dialog.dismissAll();
        QTRY_COMPARE(results, QList<bool>{false});
    } else {
        QTRY_COMPARE(results, QList<bool>{result == 1});
    }
    QCOMPARE(store.decision(agent(1).apiKey, QStringLiteral("olvara.send_message")), std::nullopt);
}

void TestPermissionPrompt::guardCountsFromTheKeyboard_data()
{
    QTest::addColumn<QString>("when");
    QTest::newRow("with the keyboard before it is drawn") << "undrawn";
    QTest::newRow("drawn, without the keyboard") << "unfocused";
    QTest::newRow("with the keyboard again") << "refocused";
    QTest::newRow("back from being minimised") << "restored";
    QTest::newRow("shown again") << "reshown";
}

// The first moment counts from when the prompt is both on screen and has the keyboard, and anew each
// time it gets the keyboard back or comes back to the screen: Escape sent at such a moment answers
// nothing; it does once the moment has passed.
void TestPermissionPrompt::guardCountsFromTheKeyboard()
{
    QFETCH(QString, when);
    // Long enough that the test's own steps, slowed by a loaded machine, stay within it.
    constexpr std::chrono::milliseconds guard(2500);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(when == QLatin1String("undrawn") || when == QLatin1String("unfocused")
                             ? std::chrono::milliseconds(0)
                             : guard);
    QWidget other;
    other.show();
    QVERIFY(turnTo(&other));
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.send_message"),
               [&](PermissionPrompter::Answer a) { answers << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();

    if (when == QLatin1String("undrawn")) {
        // It gets the keyboard before the event loop has turned to draw it.
        QApplication::setActiveWindow(box);
        QVERIFY(box->isActiveWindow());
    } else {
        QVERIFY(QTest::qWaitForWindowExposed(box));
        if (when == QLatin1String("unfocused")) {
            QVERIFY(turnTo(&other));
        } else {
            // Once its first moment is over, it goes away from the keyboard or the screen and back.
            QVERIFY(turnTo(box));
            QTest::qWait(int(guard.count()) + 100);
            if (when == QLatin1String("refocused")) {
                QVERIFY(turnTo(&other));
            } else if (when == QLatin1String("restored")) {
                box->showMinimized();
                QTRY_VERIFY(box->isMinimized());
                box->showNormal();
            } else {
                box->hide();
                box->show();
            }
            QVERIFY(QTest::qWaitForWindowExposed(box));
            QVERIFY(turnTo(box));
        }
    }
    QTest::keyClick(box.data(), Qt::Key_Escape);
    if (when != QLatin1String("undrawn"))
        QTest::qWait(50); // room for an answer, which would come at once
    QVERIFY(answers.isEmpty());
    QVERIFY(box);

    QVERIFY(QTest::qWaitForWindowExposed(box));
    QVERIFY(turnTo(box));
    escapeUntilClosed(box, std::chrono::seconds(60), guard);
    QVERIFY(!box);
    QTRY_COMPARE(answers, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Dismissed});
}

// What ships: a second with the keyboard before anything counts, Escape and Return held as well.
void TestPermissionPrompt::shippedGuard()
{
    PermissionPromptDialog dialog;
    QCOMPARE(dialog.inputGuard(), std::chrono::milliseconds(1000));
    QVERIFY(dialog.deliberatePause() >= std::chrono::milliseconds(500));
    QVERIFY(dialog.deliberatePause().count() >= QGuiApplication::styleHints()->mouseDoubleClickInterval());
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.speak"), [&](PermissionPrompter::Answer a) { answers << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QWidget other;
    other.show();
    QVERIFY(turnTo(&other));
    // Counted from here on: it gets the keyboard after this.
    QElapsedTimer since;
    since.start();
    QVERIFY(turnTo(box));
    escapeUntilClosed(box, std::chrono::seconds(60), dialog.inputGuard());
    const qint64 held = since.elapsed();
    QVERIFY(!box);
    QVERIFY2(held >= 1000, qPrintable(QStringLiteral("Escape taken after %1 ms").arg(held)));
    QTRY_COMPARE(answers, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Dismissed});
}

// A click meant for the window that stood where the prompt appeared lands on its Allow: held back, it
// gives the keyboard to the prompt itself, so that a Space typed later presses nothing. The deliberate
// way stays: Tab to a button (the answer that lasts least first), a pause, Space.
void TestPermissionPrompt::heldClickLeavesTheKeyboardWithThePrompt()
{
    constexpr std::chrono::milliseconds guard(800);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(guard);
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.send_message"),
               [&](PermissionPrompter::Answer a) { answers << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QVERIFY(turnTo(box));
    QWindow *window = box->windowHandle();
    QAbstractButton *allow = button(box, QStringLiteral("Allow"));
    QTest::mouseClick(window, Qt::LeftButton, {}, allow->mapTo(box.data(), allow->rect().center()));
    QVERIFY(!focusOnAButton(box));
    QCOMPARE(QApplication::focusWidget(), box.data());

    const int pause = int(std::max(guard, dialog.deliberatePause()).count()) + 300;
    QTest::qWait(pause);
    QTest::keyClick(window, Qt::Key_Space);
    QTest::qWait(50); // room for an answer, which would come at once
    QVERIFY(answers.isEmpty());
    QVERIFY(box);

    QTest::qWait(pause);
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), button(box, QStringLiteral("Allow Once")));
    QTest::qWait(pause);
    QTest::keyClick(window, Qt::Key_Space);
    QTRY_COMPARE(answers, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::AllowOnce});
}

void TestPermissionPrompt::clickOfAPersonWhoHasLooked_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("answered"); // after how many of the clicks (0: none)
    // The prompt has been on screen for longer than its guard; the keyboard is elsewhere.
    QTest::newRow("one click on Allow Once") << "once" << 1;
    QTest::newRow("the click that brings it forward") << "forward" << 1;
    QTest::newRow("a double-click answers once") << "double" << 1;
    QTest::newRow("clicks every 0.7 s from its appearance") << "impatient" << 3;
    QTest::newRow("a click 150 ms after it appeared") << "early" << 0;
    QTest::newRow("a click on its face, then one on Allow Once 0.2 s later") << "face" << 0;
    QTest::newRow("a click back from being minimised") << "restored" << 0;
    QTest::newRow("a click when it is shown again") << "reshown" << 0;
    QTest::newRow("a click 0.1 s after a key, handled 0.7 s after it") << "late" << 0;
}

// A person who has looked at the prompt answers it with one click on a button, whether or not the
// prompt has the keyboard: the click that brings it forward too, a double-click once. A click on a
// prompt just put on the screen, or one in a stream of input, is held; when input came is its own
// time, not when the app got to it.
void TestPermissionPrompt::clickOfAPersonWhoHasLooked()
{
    QFETCH(QString, how);
    QFETCH(int, answered);
    constexpr std::chrono::milliseconds guard(600);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(guard);
    dialog.setDeliberatePause(std::chrono::milliseconds(500));
    QWidget other;
    other.show();
    QVERIFY(turnTo(&other));
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.send_message"),
               [&](PermissionPrompter::Answer a) { answers << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QAbstractButton *once = button(box, QStringLiteral("Allow Once"));
    const auto settled = [&] { return QTest::qWaitFor([&] { return once->isEnabled(); }, 30000); };

    int clicks = 0;
    if (how == QLatin1String("early")) {
        clickAt(once, now());
        ++clicks;
    } else if (how == QLatin1String("impatient")) {
        for (; clicks < 3 && answers.isEmpty(); ++clicks) {
            clickAt(once, now());
            QTest::qWait(700);
        }
    } else {
        QVERIFY(settled());
        QVERIFY(turnTo(&other));
        if (how == QLatin1String("restored")) {
            box->showMinimized();
            QTRY_VERIFY(box->isMinimized());
            box->showNormal();
            QVERIFY(QTest::qWaitForWindowExposed(box));
        } else if (how == QLatin1String("reshown")) {
            box->hide();
            box->show();
            QVERIFY(QTest::qWaitForWindowExposed(box));
        } else if (how == QLatin1String("forward") || how == QLatin1String("late")) {
            box->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(box));
        }
        const qint64 at = now();
        if (how == QLatin1String("face")) {
            clickAt(box.data(), at - 200);
            clickAt(once, at);
            clicks = 2;
        } else if (how == QLatin1String("double")) {
            clickAt(once, at);
            if (box)
                clickAt(once, at + 150, QEvent::MouseButtonDblClick);
            clicks = 1;
        } else if (how == QLatin1String("late")) {
            keyAt(box, Qt::Key_A, at, QStringLiteral("a"));
            QTest::qWait(700); // the app is busy
            clickAt(once, at + 100);
            clicks = 1;
        } else {
            clickAt(once, at);
            clicks = 1;
        }
    }
    QTest::qWait(50); // room for an answer, which would come at once
    if (answered == 0) {
        QVERIFY2(answers.isEmpty(), qPrintable(QStringLiteral("answered after %1 clicks").arg(clicks)));
        QVERIFY(box);
        dialog.dismissAll();
        QTRY_COMPARE(answers, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Dismissed});
    } else {
        QCOMPARE(answers, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::AllowOnce});
        QVERIFY2(clicks <= answered, qPrintable(QStringLiteral("answered after %1 clicks").arg(clicks)));
    }
}

void TestPermissionPrompt::keysTimedByTheirOwnTimes_data()
{
    QTest::addColumn<QString>("keys");   // after the prompt got the keyboard, each key "<ms>:<key>"
    QTest::addColumn<QString>("answer"); // the button pressed ("": none)
    // A letter, which no button takes, early on: counted once, not as a fresh start of the guard.
    QTest::newRow("a letter at 0.2 s, Tab at 0.75 s, Space at 1.3 s") << "200:a 750:Tab 1300:Space"
                                                                      << "Allow Once";
    QTest::newRow("Tab at 0.2 s (held: starts the guard again), Space at 0.75 s") << "200:Tab 750:Space"
                                                                                  << "";
    QTest::newRow("Tab and Space 0.3 s apart after the guard") << "700:Tab 1000:Space"
                                                               << "";
    QTest::newRow("Tab, then Space 0.55 s later, after the guard") << "700:Tab 1250:Space"
                                                                   << "Allow Once";
    // The keyboard's first stop is the answer that lasts least, whichever way; held, it still shows.
    QTest::newRow("Tab at 0.3 s (held), Space at 1.5 s") << "300:Tab 1500:Space"
                                                         << "Allow Once";
    QTest::newRow("Shift+Tab, then Space") << "700:Backtab 1300:Space"
                                           << "Allow Once";
    QTest::newRow("the arrow to the right, then Space") << "700:Right 1300:Space"
                                                        << "Allow Once";
    QTest::newRow("Tab twice, then Space") << "700:Tab 1300:Tab 1900:Space"
                                           << "Deny";
    QTest::newRow("Shift+Tab twice, then Space") << "700:Backtab 1300:Backtab 1900:Space"
                                                 << "Allow";
}

// Keys count from when the prompt got the keyboard, by their own times: a key that no button takes
// adds to the pace of input, a held one that a button takes starts the guard again. Wherever the
// keyboard is, the prompt shows it: on the prompt itself, or on a button shown available.
void TestPermissionPrompt::keysTimedByTheirOwnTimes()
{
    QFETCH(QString, keys);
    QFETCH(QString, answer);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(std::chrono::milliseconds(600));
    dialog.setDeliberatePause(std::chrono::milliseconds(500));
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.send_message"),
               [&](PermissionPrompter::Answer a) { answers << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QWidget other;
    other.show();
    QVERIFY(turnTo(&other));
    QTest::qWait(700); // on screen for longer than the guard
    QVERIFY(turnTo(box));
    const qint64 focused = now();
    // Handled all at once, each stamped when it was typed.
    const QStringList steps = keys.split(QLatin1Char(' '));
    const QMap<QString, Qt::Key> named{{QStringLiteral("Tab"), Qt::Key_Tab},
                                       {QStringLiteral("Backtab"), Qt::Key_Backtab},
                                       {QStringLiteral("Right"), Qt::Key_Right},
                                       {QStringLiteral("Space"), Qt::Key_Space}};
    for (const QString &step : steps) {
        const qint64 at = focused + step.section(QLatin1Char(':'), 0, 0).toInt();
        const QString key = step.section(QLatin1Char(':'), 1);
        QTest::qWait(int(std::max<qint64>(0, at - now())));
        if (!box)
            break;
        if (named.contains(key))
            keyAt(box, named.value(key), at, key == QLatin1String("Space") ? QStringLiteral(" ") : QString());
        else
            keyAt(box, Qt::Key_A + (key.at(0).toLatin1() - 'a'), at, key);
        if (box && answers.isEmpty()) {
            QWidget *focus = QApplication::focusWidget();
            QVERIFY2(focus == box || (focusOnAButton(box) && focus->isEnabled()),
                     qPrintable(QStringLiteral("after %1 the keyboard is on %2")
                                    .arg(step, focus ? focus->metaObject()->className() : "nothing")));
        }
    }
    QTest::qWait(50);
    const QMap<QString, PermissionPrompter::Answer> pressed{
        {QStringLiteral("Allow"), PermissionPrompter::Answer::Allow},
        {QStringLiteral("Allow Once"), PermissionPrompter::Answer::AllowOnce},
        {QStringLiteral("Deny"), PermissionPrompter::Answer::Deny}};
    if (!answer.isEmpty()) {
        QCOMPARE(answers, QList<PermissionPrompter::Answer>{pressed.value(answer)});
    } else {
        QVERIFY(answers.isEmpty());
        dialog.dismissAll();
    }
}

// While it holds input the prompt says so: its buttons unavailable and a line asking the person to
// take a moment, at first and again after a held key or click; both go once the hold ends.
void TestPermissionPrompt::holdShows()
{
    PermissionPromptDialog dialog;
    dialog.setInputGuard(std::chrono::milliseconds(400));
    dialog.setDeliberatePause(std::chrono::milliseconds(500));
    dialog.ask(agent(1), QStringLiteral("olvara.speak"), [](PermissionPrompter::Answer) {});
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(showsHold(box));
    QVERIFY(QTest::qWaitForWindowExposed(box));
    const QImage held = box->grab().toImage();
    QTRY_VERIFY_WITH_TIMEOUT(showsNoHold(box), 30000);
    // The person sees the difference, not only the widgets' state.
    QVERIFY(box->grab().toImage() != held);
    QVERIFY(turnTo(box));
    QTest::qWait(450);
    // Typing carried on into it: held, and shown to be.
    const qint64 typed = now();
    keyAt(box, Qt::Key_L, typed, QStringLiteral("l"));
    keyAt(box, Qt::Key_S, typed + 20, QStringLiteral("s"));
    QVERIFY(showsHold(box));
    QTRY_VERIFY_WITH_TIMEOUT(showsNoHold(box), 30000);
    // A click of a stream.
    QWidget *face = box.data();
    const qint64 clicked = now();
    clickAt(face, clicked);
    clickAt(button(box, QStringLiteral("Deny")), clicked + 150);
    QVERIFY(box);
    QVERIFY(showsHold(box));
    QTRY_VERIFY_WITH_TIMEOUT(showsNoHold(box), 30000);
    dialog.dismissAll();
}

void TestPermissionPrompt::typingOnAnswersNothing_data()
{
    QTest::addColumn<bool>("afterAnother"); // the keyboard comes from a prompt just answered
    QTest::newRow("a click on the prompt, then a sentence") << false;
    QTest::newRow("one prompt answered by a click, the next gets the keyboard") << true;
}

// Typing carried on into a prompt never answers it, however long it goes on: each key follows the one
// before sooner than a deliberate pause. Keys come slower than the prompt's own guard here, so only the
// pace holds them.
void TestPermissionPrompt::typingOnAnswersNothing()
{
    QFETCH(bool, afterAnother);
    constexpr std::chrono::milliseconds guard(100);
    constexpr std::chrono::milliseconds gap(150);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(guard);
    dialog.setDeliberatePause(std::chrono::milliseconds(1000));
    QList<PermissionPrompter::Answer> first, second;
    dialog.ask(agent(1), QStringLiteral("olvara.send_message"),
               [&](PermissionPrompter::Answer a) { first << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    if (afterAnother) {
        dialog.ask(agent(2), QStringLiteral("olvara.send_message"),
                   [&](PermissionPrompter::Answer a) { second << a; });
        QPointer<QMessageBox> answered = box;
        box = dialog.openPrompts().last();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        // A deliberate click on Deny of the first, then at once the keyboard on the second.
        QVERIFY(turnTo(answered));
        QTest::qWait(1200);
        clickAt(button(answered, QStringLiteral("Deny")), now());
        QTRY_COMPARE(first, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Deny});
        QVERIFY(turnTo(box));
        typeOn(box, QStringLiteral("ls -la Doc\t; echo done\nls -la Doc\t; echo done\n"), gap);
    } else {
        QVERIFY(turnTo(box));
        QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, QPoint(24, 24));
        typeOn(box, QStringLiteral("so the plan\t is to write\t the report"), gap);
    }
    QTest::qWait(50);
    QVERIFY(box);
    QVERIFY(!focusOnAButton(box));
    QCOMPARE(afterAnother ? second.size() : first.size(), 0);
    dialog.dismissAll();
    QTRY_COMPARE(afterAnother ? second : first,
                 QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Dismissed});
}

// A prompt opened over the wizard is its transient while the wizard is up; once the wizard goes it
// stands alone, still above other programs, still waiting, with a first moment of its own again.
void TestPermissionPrompt::promptStandsAloneOnceTheWizardGoes()
{
    constexpr std::chrono::milliseconds guard(2500);
    PermissionPromptDialog dialog;
    dialog.setInputGuard(guard);
    QDialog wizard;
    WindowStacking::setFloating(&wizard);
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    QList<PermissionPrompter::Answer> answers;
    dialog.ask(agent(1), QStringLiteral("olvara.speak"), [&](PermissionPrompter::Answer a) { answers << a; });
    QPointer<QMessageBox> box = dialog.openPrompts().first();
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QCOMPARE(box->windowHandle()->transientParent(), wizard.windowHandle());
    QVERIFY(turnTo(box));
    QTest::qWait(int(guard.count()) + 100);

    wizard.close();
    QTRY_VERIFY(box->windowHandle()->transientParent() == nullptr);
    QTRY_VERIFY(box->isVisible());
    QVERIFY(box->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(QTest::qWaitForWindowExposed(box));
    QVERIFY(turnTo(box));
    QTest::keyClick(box.data(), Qt::Key_Escape);
    QTest::qWait(50);
    QVERIFY(box);
    QVERIFY(answers.isEmpty());
    escapeUntilClosed(box, std::chrono::seconds(60), guard);
    QVERIFY(!box);
    QTRY_COMPARE(answers, QList<PermissionPrompter::Answer>{PermissionPrompter::Answer::Dismissed});
}

void TestPermissionPrompt::severalPromptsAtOnce()
{
    PermissionPromptDialog dialog;
    dialog.setInputGuard(std::chrono::milliseconds(0));
    QList<QList<PermissionPrompter::Answer>> answers(3);
    for (int i = 0; i < 3; ++i)
        dialog.ask(agent(i), QStringLiteral("olvara.notify_user"),
                   [&answers, i](PermissionPrompter::Answer a) { answers[i] << a; });
    QCOMPARE(dialog.openPrompts().size(), 3);
    const QList<QMessageBox *> boxes = dialog.openPrompts();
    // Each stands apart from the one before, down and to the right, whole on the screen.
    for (int i = 1; i < 3; ++i) {
        QVERIFY(QTest::qWaitForWindowExposed(boxes[i]));
        const QPoint step = boxes[i]->pos() - boxes[i - 1]->pos();
        QVERIFY2(step.x() >= 16 && step.y() >= 16,
                 qPrintable(QStringLiteral("prompt %1 stands %2,%3 from the one before")
                                .arg(i)
                                .arg(step.x())
                                .arg(step.y())));
        QVERIFY(boxes[i]->screen()->availableGeometry().contains(boxes[i]->frameGeometry()));
    }
    QVERIFY(answer(boxes[1], QStringLiteral("Allow Once")));
    QVERIFY(answer(boxes[2], QStringLiteral("Allow")));
    QVERIFY(answer(boxes[0], QStringLiteral("Deny")));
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
    dialog.setInputGuard(std::chrono::milliseconds(0));
    store.setPrompter(&dialog);
    QList<bool> first, second;
    store.requestPermission(agent(1), QStringLiteral("olvara.speak"), [&](bool r) { first << r; });
    store.requestPermission(agent(2), QStringLiteral("olvara.speak"), [&](bool r) { second << r; });
    QTRY_COMPARE(dialog.openPrompts().size(), 2);
    QVERIFY(answer(dialog.openPrompts()[1], QStringLiteral("Allow")));
    QVERIFY(answer(dialog.openPrompts()[0], QStringLiteral("Deny")));
    QTRY_VERIFY(!first.isEmpty() && !second.isEmpty());
    QTest::qWait(10);
    QCOMPARE(first, QList<bool>{false});
    QCOMPARE(second, QList<bool>{true});
    QCOMPARE(store.decision(agent(1).apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(false));
    QCOMPARE(store.decision(agent(2).apiKey, QStringLiteral("olvara.speak")), std::optional<bool>(true));
}

void TestPermissionPrompt::promptOfAGoneCallerCloses()
{
    // One slot only: a call left waiting for a gone client would lock every other client out.
    SharedStores stores;
    QVERIFY(stores.settings().setValue(SettingsKey::inboundMCPMaxConnections, 1));
    MemorySecretStore secrets;
    MCPAPIKeyManager keys(&secrets);
    QVERIFY(keys.storeKey(kKey).isOk());
    MCPToolRegistry registry;
    for (const auto &tool : makeAgentTools(RelaySender(), [] { return QList<ConnectedSurface>(); }))
        registry.registerTool(tool);
    AgentPermissionStore permissions(&stores.settings());
    PermissionPromptDialog dialog;
    permissions.setPrompter(&dialog);
    MCPEndpoint endpoint;
    endpoint.setKeyManager(&keys);
    endpoint.configure(0, std::make_shared<OlvaraMCPDispatcher>(registry, permissions, &stores.settings()));
    QVERIFY(endpoint.start().isOk());
    const quint16 port = endpoint.listeningPort();

    const QString session =
        *EndpointTestClient::exchange(port, {mcpPost(kInitialize)}).header(QStringLiteral("Mcp-Session-Id"));
    auto caller = EndpointTestClient::send(port, mcpPost(kSpeak, session));
    QTRY_COMPARE(dialog.openPrompts().size(), 1);
    QCOMPARE(endpoint.openConnections(), 1);

    caller->abort();
    QTRY_VERIFY(dialog.openPrompts().isEmpty());
    QTRY_COMPARE(endpoint.openConnections(), 0);
    const HttpReply next = EndpointTestClient::exchange(
        port, {mcpPost(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session)});
    QCOMPARE(next.status, 200);
    QVERIFY(next.body.contains("olvara.speak"));
    // Dismissed, not denied: the agent is asked again next time.
    QCOMPARE(permissions.decision(session, QStringLiteral("olvara.speak")), std::nullopt);
}

void TestPermissionPrompt::closingTheAppDismissesOpenPrompts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal"); // 0: none, the app quits as the tray's Quit does
    QTest::newRow("SIGTERM") << "signal" << int(SIGTERM);
    QTest::newRow("SIGINT") << "signal" << int(SIGINT);
    QTest::newRow("Quit") << "quit" << 0;
}

void TestPermissionPrompt::closingTheAppDismissesOpenPrompts()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString settingsPath = dir.filePath(QStringLiteral("settings.json"));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(PROMPT_QUIT_CHILD), {mode, settingsPath, kKey});
    QVERIFY(child.waitForStarted());
    QByteArray out;
    const auto waitForLine = [&](const QByteArray &prefix) {
        while (!out.contains(prefix)) {
            if (!child.waitForReadyRead(10000))
                return false;
            out += child.readAllStandardOutput();
        }
        return true;
    };
    QVERIFY2(waitForLine("PORT "), out.constData());
    const quint16 port = quint16(out.mid(out.indexOf("PORT ") + 5).split('\n').first().toUInt());

    const QString session =
        *EndpointTestClient::exchange(port, {mcpPost(kInitialize)}).header(QStringLiteral("Mcp-Session-Id"));
    auto caller = EndpointTestClient::send(port, mcpPost(kSpeak, session));
    QVERIFY2(waitForLine("PROMPT"), out.constData());
    if (signal != 0)
        QCOMPARE(::kill(pid_t(child.processId()), signal), 0);

    // The waiting call is refused as for Deny, and the process ends on its own.
    const HttpReply reply = EndpointTestClient::collect(*caller);
    QCOMPARE(reply.status, 200);
    QCOMPARE(errorCode(reply), -32003);
    QVERIFY2(OlvaraTest::hasEnded(child, 10000), "the app did not close with a prompt open");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // Nothing was stored for the agent.
    Settings stored(settingsPath);
    QVERIFY(stored.value(SettingsKey::agentPermissions).isUndefined());
}

QTEST_MAIN(TestPermissionPrompt)
#include "tst_permissionprompt.moc"
