// The wizard by keyboard, step by step and sheet by sheet: where the focus lands first, the order
// Tab goes through (what the screen shows, top to bottom and left to right, with no stop that cannot
// be seen), that the control with the focus shows it, and that Return triggers the default button
// wherever the focus is.

#include "WizardFixture.h"

#include "core/KeychainManager.h"
#include "detection/FrameworkDetector.h"
#include "detection/ProviderDetectionService.h"
#include "platform/StoredNames.h"
#include "support/FocusRing.h"
#include "support/openai/OpenAIStandIn.h"
#include "widgets/AddManualBackendSheet.h"
#include "widgets/ManualBackendDraft.h"
#include "wizard/AccountStep.h"
#include "wizard/AgentConfigStep.h"
#include "wizard/ModelSelectionStep.h"
#include "wizard/SetupWizardView.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

namespace {

// Each value is one view the keyboard test opens. open() turns a view into a wizard step by its
// position in a list: welcome 0; the three account views 1; both phone views 2; agents and its two
// sheets 3; inbound 4; model 5; start at login 6; completion 7. A new value needs that list
// extended at the same position.
enum class View {
    welcome,
    accountForm,
    accountSignedIn,
    resetSheet,
    phoneUnpaired,
    phonePaired,
    agents,
    addSheet,
    emptyStateSheet,
    inbound,
    model,
    autoStart,
    completion
};

// Gives the label by which the expected first focus and the Tab order are compared. A line edit
// gives field "placeholder", such as field "Email". A button with text gives its quoted text.
// Anything else gives its class name and object name, and null gives "(none)".
QString describe(const QWidget *widget)
{
    if (!widget)
        return QStringLiteral("(none)");
    if (auto *field = qobject_cast<const QLineEdit *>(widget))
        return QStringLiteral("field \"%1\"").arg(field->placeholderText());
    if (auto *button = qobject_cast<const QAbstractButton *>(widget); button && !button->text().isEmpty())
        return QStringLiteral("\"%1\"").arg(button->text());
    return QStringLiteral("%1 %2").arg(QString::fromLatin1(widget->metaObject()->className()),
                                       widget->objectName());
}

// Return in a multi-line field adds a line instead of pressing the default button, so such stops
// are skipped in the Return check.
bool multiLine(const QWidget *widget)
{
    return qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget);
}

// Returns the first button with exactly this text that is visible, not checkable and whose
// top-level window is the given one. A sheet's buttons are therefore not found when the wizard is
// searched, nor the wizard's when a sheet is. Returns nullptr when none match.
QPushButton *buttonIn(QWidget *window, const QString &text)
{
    for (QPushButton *button : window->findChildren<QPushButton *>()) {
        // Not the Sign In / Create Account switch, which reads the same as its submit button.
        if (button->text() == text && button->isVisible() && !button->isCheckable() &&
            button->window() == window)
            return button;
    }
    return nullptr;
}

// a comes before b in the order a person reads the window: rows top to bottom, left to right in a row.
bool readsBefore(const QWidget *a, const QWidget *b)
{
    const QRect ra(a->mapToGlobal(QPoint(0, 0)), a->size());
    const QRect rb(b->mapToGlobal(QPoint(0, 0)), b->size());
    // Two widgets share a row when their vertical spans overlap. For example, a at y 10 to 30 and
    // b at y 20 to 40 share a row and are ordered by left edge. With a at y 0 to 20 and b at y 25
    // to 45, a comes first by its top.
    const bool sameRow = ra.top() < rb.bottom() && rb.top() < ra.bottom();
    return sameRow ? ra.left() < rb.left() : ra.top() < rb.top();
}

} // namespace

class TestWizardKeyboard : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void keyboard_data();
    void keyboard();

private:
    // Shows the view afresh and returns the window the keys go to.
    QWidget *open(View view);

    // Owned per row. The wizard is built from this fixture's services, so it is always destroyed
    // before the fixture.
    std::unique_ptr<WizardFixture> m_fixture;
    std::unique_ptr<SetupWizardView> m_wizard;
    std::unique_ptr<OpenAIStandIn> m_ollama;
};

void TestWizardKeyboard::initTestCase()
{
    WizardFixture::detectNothing();
}

void TestWizardKeyboard::init()
{
    // A fixture exists for every row before the test body runs; open() replaces it anyway.
    m_fixture = std::make_unique<WizardFixture>();
}

void TestWizardKeyboard::cleanup()
{
    m_wizard.reset();
    m_fixture.reset();
    m_ollama.reset();
}

// Tears down the previous wizard and fixture and builds both again. This lets the Return check
// reopen the same view once per stop, so each press starts from the same state.
QWidget *TestWizardKeyboard::open(View view)
{
    m_wizard.reset();
    m_fixture.reset();
    m_fixture = std::make_unique<WizardFixture>();
    // Two local models, so that the model step has a list and a choice.
    m_ollama = std::make_unique<OpenAIStandIn>();
    // A failed listen returns nullptr, which the caller's QVERIFY(window) reports.
    if (!m_ollama->listen())
        return nullptr;
    OpenAIStandIn::Reply tags;
    tags.contentType = "application/json";
    tags.pieces = {QByteArray(
        R"({"models":[{"name":"llama3.2:3b","size":3825819519,"details":{"parameter_size":"3.2B"}},)"
        R"({"name":"qwen2.5:14b","size":9000000000,"details":{"parameter_size":"14B"}}]})")};
    // The one queued reply is the model list the fallback Ollama host serves, so the model step
    // finds two models.
    m_ollama->enqueue(tags);
    const bool signedIn =
        view == View::accountSignedIn || view == View::phoneUnpaired || view == View::phonePaired;
    // The relay token and email are saved before the wizard is built, so the account and phone
    // steps open signed in. phonePaired also gets a bridge token.
    if (signedIn) {
        KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
        m_fixture->env.settings().setValue(SettingsKey::accountEmail, QStringLiteral("ada@example.com"));
    }
    if (view == View::phonePaired)
        KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));

    m_wizard = std::make_unique<SetupWizardView>(nullptr, m_fixture->services().account,
                                                 m_fixture->services().inbound, [] {});
    m_wizard->providerDetection()->setFallbackOllamaHost(m_ollama->baseURL(QString()).toString());
    // Must follow the order of the View enum exactly; int(view) is the index.
    const int step = QList<int>{0, 1, 1, 1, 2, 2, 3, 3, 3, 4, 5, 6, 7}.at(int(view));
    // As in the app: the window opens on the welcome step and moves on while it is shown.
    m_wizard->show();
    QApplication::setActiveWindow(m_wizard.get());
    if (!QTest::qWaitForWindowActive(m_wizard.get()))
        return nullptr;
    // Moving to the step only after the window is active puts the step's first focus inside an
    // active window.
    m_wizard->setStep(step);

    QWidget *window = m_wizard.get();
    switch (view) {
    case View::accountForm:
        static_cast<AccountStep *>(m_wizard->stepWidget())->setEmail(QStringLiteral("ada@example.com"));
        static_cast<AccountStep *>(m_wizard->stepWidget())->setPassword(QStringLiteral("secret"));
        break;
    case View::resetSheet: {
        auto *account = static_cast<AccountStep *>(m_wizard->stepWidget());
        account->setEmail(QStringLiteral("ada@example.com"));
        QTest::mouseClick(m_wizard->findChild<QPushButton *>(QStringLiteral("forgotPasswordButton")),
                          Qt::LeftButton);
        window = account->resetSheet();
        break;
    }
    case View::agents:
    case View::addSheet:
    case View::emptyStateSheet: {
        auto *agents = static_cast<AgentConfigStep *>(m_wizard->stepWidget());
        // Waits up to 5 s for framework detection to end, since the rows and the enabled state of
        // Continue depend on its result. A timeout returns nullptr.
        if (!QTest::qWaitFor([agents] { return !agents->detector()->isDetecting(); }, 5000))
            return nullptr;
        if (view == View::agents) {
            agents->appendManualBackend(ManualBackendDraft::make(BackendConfig::openAICompatible(
                QUrl(QStringLiteral("https://api.example.com/v1")), std::nullopt, QStringLiteral("m"),
                QStringLiteral("Hosted model"))));
        } else if (view == View::addSheet) {
            // Fields are filled after the sheet opens so that its Add button is enabled when
            // Return is pressed.
            QTest::mouseClick(buttonIn(m_wizard.get(), QStringLiteral("Add OpenAI-compatible endpoint or MCP "
                                                                      "server")),
                              Qt::LeftButton);
            window = agents->addSheet();
            if (!window)
                return nullptr;
            window->findChild<QLineEdit *>(QStringLiteral("displayNameField"))
                ->setText(QStringLiteral("Hosted"));
            window->findChild<QLineEdit *>(QStringLiteral("urlField"))
                ->setText(QStringLiteral("https://api.example.com/v1"));
            window->findChild<QLineEdit *>(QStringLiteral("modelField"))->setText(QStringLiteral("m"));
        } else {
            // With nothing detected, Skip for now opens the empty-state sheet instead of moving
            // on.
            QTest::mouseClick(buttonIn(m_wizard.get(), QStringLiteral("Skip for now")), Qt::LeftButton);
            window = agents->emptyStateSheet();
        }
        break;
    }
    case View::model: {
        auto *models = static_cast<ModelSelectionStep *>(m_wizard->stepWidget());
        if (!QTest::qWaitFor(
                [this, models] {
                    return !models->recommendations().isEmpty() &&
                           !m_wizard->providerDetection()->isDetecting();
                },
                5000))
            return nullptr;
        break;
    }
    default:
        break;
    }
    if (!window)
        return nullptr;
    // A sheet is its own window, so it has to become the active window before keys sent to it move
    // the focus.
    if (window != m_wizard.get()) {
        QApplication::setActiveWindow(window);
        if (!QTest::qWaitForWindowActive(window))
            return nullptr;
    }
    // Lets pending focus and layout events run before the caller reads the focus widget.
    QCoreApplication::processEvents();
    return window;
}

void TestWizardKeyboard::keyboard_data()
{
    QTest::addColumn<View>("view");
    // Written in describe()'s format, so quoted text marks a button and field "…" marks a line
    // edit.
    QTest::addColumn<QString>("firstFocus");
    QTest::addColumn<QString>("defaultButton");
    QTest::addRow("welcome") << View::welcome << "\"Get Started\""
                             << "Get Started";
    QTest::addRow("account form") << View::accountForm << "field \"Email\""
                                  << "Sign In";
    QTest::addRow("signed in") << View::accountSignedIn << "\"Continue\""
                               << "Continue";
    QTest::addRow("password-reset sheet") << View::resetSheet << "field \"Email\""
                                          << "Send Reset Code";
    QTest::addRow("pairing") << View::phoneUnpaired << "field \"XXXX-XXXX\""
                             << "Pair This Computer";
    QTest::addRow("paired") << View::phonePaired << "\"Continue\""
                            << "Continue";
    // Nothing detected: Continue is disabled when the list first shows, so the focus starts on its link.
    QTest::addRow("agents") << View::agents << "\"Add OpenAI-compatible endpoint or MCP server\""
                            << "Continue";
    QTest::addRow("add-backend sheet") << View::addSheet << "field \"Display name\""
                                       << "Add";
    QTest::addRow("empty-state sheet") << View::emptyStateSheet << "\"Continue\""
                                       << "Continue";
    QTest::addRow("inbound") << View::inbound << "\"Continue\""
                             << "Continue";
    QTest::addRow("model") << View::model << "\"Continue\""
                           << "Continue";
    QTest::addRow("start at login") << View::autoStart << "\"Continue\""
                                    << "Continue";
    QTest::addRow("completion") << View::completion << "\"Done\""
                                << "Done";
}

void TestWizardKeyboard::keyboard()
{
    QFETCH(View, view);
    QFETCH(QString, firstFocus);
    QFETCH(QString, defaultButton);

    QWidget *window = open(view);
    QVERIFY(window);
    QCOMPARE(describe(window->focusWidget()), firstFocus);

    // Tab goes round every control once, in the order on the screen, and back to the first.
    QList<QWidget *> stops{window->focusWidget()};
    // At most 40 Tabs. The loop stops when the focus comes back to the first stop, and each new
    // stop is recorded. If the focus never comes back, the check below fails.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
        if (window->focusWidget() == stops.first())
            break;
        stops.append(window->focusWidget());
    }
    QVERIFY2(window->focusWidget() == stops.first(), "Tab does not come back to the first control");
    QStringList order;
    for (QWidget *stop : stops)
        order << describe(stop);
    // In a correct cycle each stop reads before the next one, except the last before the first, so
    // exactly one pair breaks the reading order. For stops A, B, C in reading order, only C→A
    // counts, giving 1. For A, C, B both C→A and B→A count, giving 2, and the check fails.
    int wraps = 0;
    for (int i = 0; i < stops.size(); ++i) {
        QWidget *stop = stops.at(i);
        QVERIFY2(stop && stop->window() == window && !stop->visibleRegion().isEmpty(),
                 qPrintable(QStringLiteral("an invisible stop in ") + order.join(QStringLiteral(" → "))));
        if (stops.size() > 1 && !readsBefore(stop, stops.at((i + 1) % stops.size())))
            ++wraps;
    }
    QVERIFY2(stops.size() == 1 || wraps == 1,
             qPrintable(QStringLiteral("out of order: ") + order.join(QStringLiteral(" → "))));

    // The control with the focus shows it, in an indicator that stands out at 3:1 or more from what
    // surrounds it: at least a line's worth of pixels around the control.
    for (QWidget *stop : stops) {
        // With a single stop there is no other control to move the focus to for comparison.
        if (stops.size() < 2)
            break;
        bool changed = false;
        // The stop is compared with another stop that holds the focus instead: the first stop is
        // compared with the last one, and every other stop with the first.
        const int strong =
            FocusRing::strongPixels(stop, stop == stops.first() ? stops.last() : stops.first(), &changed);
        QVERIFY2(changed, qPrintable(describe(stop) + QStringLiteral(" shows no focus")));
        // The threshold is width plus height: a 100x30 button needs at least 130 strong pixels.
        QVERIFY2(strong >= stop->width() + stop->height(),
                 qPrintable(QStringLiteral("the focus on %1 stands out at 3:1 in %2 pixels of %3x%4")
                                .arg(describe(stop))
                                .arg(strong)
                                .arg(stop->width())
                                .arg(stop->height())));
    }

    // Return triggers the default button from every stop but a multi-line field.
    for (int i = 0; i < order.size(); ++i) {
        // The view is reopened for every stop, so Return on an earlier stop cannot have moved the
        // wizard on; Tab is pressed i times to reach stop i.
        window = open(view);
        QVERIFY(window);
        for (int tab = 0; tab < i; ++tab)
            QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
        QCOMPARE(describe(window->focusWidget()), order.at(i));
        if (multiLine(window->focusWidget()))
            continue;
        // Searched in the view's own window, so on a sheet this finds the sheet's button.
        QPushButton *button = buttonIn(window, defaultButton);
        QVERIFY(button);
        QVERIFY(button->isEnabled());
        QSignalSpy clicked(button, &QPushButton::clicked);
        QTest::keyClick(window->focusWidget(), Qt::Key_Return);
        // Exactly one click: the default button fires once, and nothing else handles the same key.
        QVERIFY2(clicked.size() == 1, qPrintable(QStringLiteral("Return on ") + order.at(i)));
    }
}

QTEST_MAIN(TestWizardKeyboard)
#include "tst_wizardkeyboard.moc"
