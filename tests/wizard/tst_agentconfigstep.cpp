// The agent backends step: detection in a temporary home and system folder with loopback probe
// stand-ins, preselection, the drafts handed to the wizard, hand-entered backends and skipping.

#include "WizardFixture.h"

#include "detection/FrameworkDetector.h"
#include "support/probes/ProbeHttpStandIn.h"
#include "widgets/AddManualBackendSheet.h"
#include "wizard/AgentConfigStep.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

class TestAgentConfigStep : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void listsWhatWasFoundAndPreselects();
    void continueHandsDetectedThenManualDrafts();
    void detectingPhaseHidesTheList();
    void nothingUsableFound_data();
    void nothingUsableFound();
    void emptyStateSheetLooksLikeTheWizard();
    void listScrollsOnlyWhenItOverflows();
    void skipWithRowsLeavesAtOnce();
    void continueNeedsASelectionOrADraft();
    void formAddsDraftsInOrder();
    void manualDetailText_data();
    void manualDetailText();

public Q_SLOTS:
    // Stands in for the web browser.
    void openUrl(const QUrl &url) { m_opened.append(url); }

private:
    // Builds a shown 472 by 460 step whose continue callback appends the handed drafts to
    // m_continued and whose skip callback increments m_skips.
    std::unique_ptr<AgentConfigStep> makeStep();
    // Plants an empty shell script with owner execute permission under the fixture's home, which
    // detection then reports as an installed program.
    void makeExecutable(const QString &relative);
    // Polls until the step's detector has finished, so rows, checks and buttons reflect the final
    // results.
    void waitForDetection() { QTRY_VERIFY(!m_step->detector()->isDetecting()); }
    // Checkboxes are named "check-" plus the framework id; the result is null for a framework that
    // is not listed.
    QCheckBox *check(const char *id)
    {
        return m_step->findChild<QCheckBox *>(QStringLiteral("check-") + QLatin1String(id));
    }

    std::unique_ptr<WizardFixture> m_fixture;
    std::unique_ptr<ProbeHttpStandIn> m_probes;
    QTemporaryDir m_systemRoot;
    QByteArray m_oldDataDirs;
    std::unique_ptr<AgentConfigStep> m_step;
    // One entry per Continue, in call order, each holding the list of drafts handed over.
    QList<QList<BackendConfig>> m_continued;
    int m_skips = 0;
    QList<QUrl> m_opened;
};

void TestAgentConfigStep::init()
{
    m_fixture = std::make_unique<WizardFixture>();
    m_probes = std::make_unique<ProbeHttpStandIn>();
    // The probe port is needed by the detector factory below, so listening must succeed.
    QVERIFY(m_probes->listen());
    m_oldDataDirs = qgetenv("XDG_DATA_DIRS");
    // nothingUsableFound relies on this path: its desktop entries are created under the system
    // root's usr/share/applications.
    qputenv("XDG_DATA_DIRS", "/usr/share"); // under the detector's system root
    m_continued.clear();
    m_skips = 0;
    const quint16 probePort = m_probes->port();
    const QString root = m_systemRoot.path();
    // The port and root are captured by value because these locals end with init; every step made
    // later gets a detector built with these settings.
    AgentConfigStep::setDetectorFactoryForTesting([probePort, root](QObject *parent) {
        auto *detector = new FrameworkDetector(parent);
        detector->systemRoot = root;
        detector->probeHost = QStringLiteral("127.0.0.1");
        detector->openClawPort = 1; // installed, not running
        detector->lettaPort = 1;
        detector->ollamaPort = probePort;
        detector->lmStudioPort = probePort;
        // Two seconds per probe bounds how long a test waits for detection.
        detector->probeTimeout = std::chrono::milliseconds(2000);
        return detector;
    });
}

void TestAgentConfigStep::cleanup()
{
    m_step.reset();
    // Clears the factory set in init before the next test sets its own.
    AgentConfigStep::setDetectorFactoryForTesting({});
    qputenv("XDG_DATA_DIRS", m_oldDataDirs);
    m_probes.reset();
    m_fixture.reset();
}

std::unique_ptr<AgentConfigStep> TestAgentConfigStep::makeStep()
{
    auto step = std::make_unique<AgentConfigStep>(
        [this](const QList<BackendConfig> &drafts) { m_continued.append(drafts); }, [this] { ++m_skips; });
    step->resize(472, 460);
    step->show();
    return step;
}

void TestAgentConfigStep::makeExecutable(const QString &relative)
{
    const QString path = m_fixture->env.home() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(file.permissions() | QFile::ExeOwner);
}

void TestAgentConfigStep::listsWhatWasFoundAndPreselects()
{
    // Planted: OpenClaw and Claude executables, a .hermes folder, and Ollama answering /api/tags;
    // /v1/models is not scripted.
    makeExecutable(QStringLiteral(".local/bin/openclaw"));
    makeExecutable(QStringLiteral(".local/bin/claude"));
    QDir(m_fixture->env.home()).mkpath(QStringLiteral(".hermes")); // found, but nothing to connect to
    m_probes->reply(QStringLiteral("/api/tags"), 200, R"({"models":[]})");
    m_step = makeStep();
    waitForDetection();

    // Found frameworks that can be connected to are preselected; Hermes is found but nothing can
    // be connected to, so it is listed unchecked and disabled.
    QCOMPARE(m_step->selectedIds(), QSet<QString>({QStringLiteral("openclaw"), QStringLiteral("claude-code"),
                                                   QStringLiteral("ollama")}));
    QStringList titles;
    for (QLabel *title : m_step->findChildren<QLabel *>(QStringLiteral("sectionTitle")))
        titles.append(title->text());
    // Found frameworks are grouped under two section titles, in this order.
    QCOMPARE(titles, QStringList({QStringLiteral("AGENTS"), QStringLiteral("DIRECT CHAT")}));
    QVERIFY(check("openclaw")->isChecked() && check("openclaw")->isEnabled());
    QVERIFY(!check("hermes")->isChecked() && !check("hermes")->isEnabled());
    QVERIFY(check("claude-code")->isChecked());
    QVERIFY(check("ollama")->isChecked());
    QVERIFY(!check("lm-studio")); // not found: not listed
    QCOMPARE(m_step->findChild<QWidget *>(QStringLiteral("frameworkRow-openclaw"))
                 ->findChild<QLabel *>(QStringLiteral("statusBadge"))
                 ->text(),
             QStringLiteral("Installed"));
    QCOMPARE(m_step->findChild<QWidget *>(QStringLiteral("frameworkRow-ollama"))
                 ->findChild<QLabel *>(QStringLiteral("statusBadge"))
                 ->text(),
             QStringLiteral("Running"));

    // Unchecking by clicking the box changes only the selection.
    QTest::mouseClick(check("claude-code"), Qt::LeftButton);
    QTRY_VERIFY(!m_step->selectedIds().contains(QStringLiteral("claude-code")));
    QVERIFY(!check("claude-code")->isChecked());
}

void TestAgentConfigStep::continueHandsDetectedThenManualDrafts()
{
    makeExecutable(QStringLiteral(".local/bin/openclaw"));
    makeExecutable(QStringLiteral(".local/bin/claude"));
    // LM Studio answers while Ollama gets 404, so only LM Studio is reported running among the two
    // probed servers.
    m_probes->reply(QStringLiteral("/v1/models"), 200, R"({"data":[]})"); // LM Studio
    m_probes->reply(QStringLiteral("/api/tags"), 404);
    m_step = makeStep();
    waitForDetection();
    // Claude Code was preselected; toggling it removes it from what Continue hands over.
    m_step->toggle(QStringLiteral("claude-code"));
    const auto first = ManualBackendDraft::make(
        BackendConfig::openAICompatible(QUrl(QStringLiteral("https://a.example/v1")), QStringLiteral("sk-a"),
                                        QStringLiteral("m-a"), QStringLiteral("A")));
    const auto second = ManualBackendDraft::make(BackendConfig::mcpHTTP(
        QUrl(QStringLiteral("https://b.example/mcp")), std::nullopt, QStringLiteral("B")));
    m_step->appendManualBackend(first);
    m_step->appendManualBackend(second);
    QTest::mouseClick(child(m_step.get(), "continueButton"), Qt::LeftButton);

    QCOMPARE(m_continued.size(), 1);
    // Detected entries come first, then manual drafts in the order they were appended; OpenClaw
    // carries the detector's port 1, LM Studio the probe port with /v1, both with no key.
    const QList<BackendConfig> expected = {
        BackendConfig::openclaw(QUrl(QStringLiteral("http://127.0.0.1:1")), std::nullopt,
                                QStringLiteral("OpenClaw")),
        BackendConfig::openAICompatible(QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(m_probes->port())),
                                        std::nullopt, QString(), QStringLiteral("LM Studio")),
        BackendConfig::openAICompatible(QUrl(QStringLiteral("https://a.example/v1")), QStringLiteral("sk-a"),
                                        QStringLiteral("m-a"), QStringLiteral("A")),
        BackendConfig::mcpHTTP(QUrl(QStringLiteral("https://b.example/mcp")), std::nullopt,
                               QStringLiteral("B")),
    };
    QCOMPARE(m_continued.first(), expected);
    QCOMPARE(m_skips, 0);
}

// The hung /api/tags request keeps detection running: the detecting row is shown, the list hidden
// and Continue disabled.
void TestAgentConfigStep::detectingPhaseHidesTheList()
{
    m_probes->hang(QStringLiteral("/api/tags"));
    m_step = makeStep();
    QVERIFY(m_step->detector()->isDetecting());
    QVERIFY(child<QWidget>(m_step.get(), "detectingRow")->isVisible());
    QVERIFY(!child<QWidget>(m_step.get(), "frameworkList")->isVisible());
    QVERIFY(!child(m_step.get(), "continueButton")->isEnabled());
    // Skipping while nothing is listed yet asks about installing something first.
    QTest::mouseClick(child(m_step.get(), "skipButton"), Qt::LeftButton);
    // Skip does not call the skip callback while nothing is listed; it opens the empty-state
    // sheet.
    QVERIFY(m_step->showingEmptyStateSheet());
    QCOMPARE(m_skips, 0);
}

void TestAgentConfigStep::nothingUsableFound_data()
{
    // Both rows count as nothing usable: no frameworks at all, or only two desktop apps.
    QTest::addColumn<bool>("desktopApps");
    QTest::addRow("nothing installed") << false;
    QTest::addRow("only two desktop apps") << true;
}

void TestAgentConfigStep::nothingUsableFound()
{
    QFETCH(bool, desktopApps);
    if (desktopApps) {
        // The desktop entries are empty files; opening for writing creates them and they close at
        // the end of each loop pass.
        QDir(m_systemRoot.path()).mkpath(QStringLiteral("usr/share/applications"));
        for (const char *name : {"claude-desktop.desktop", "cursor.desktop"}) {
            QFile entry(
                m_systemRoot.filePath(QStringLiteral("usr/share/applications/") + QLatin1String(name)));
            QVERIFY(entry.open(QIODevice::WriteOnly));
        }
    }
    m_step = makeStep();
    waitForDetection();
    // Nine frameworks are always reported; only the planted desktop apps are installed and every
    // other result is notFound.
    QCOMPARE(m_step->detector()->results().size(), 9);
    for (const DetectedFramework &result : m_step->detector()->results()) {
        const bool desktopApp =
            result.id == QLatin1String("cursor") || result.id == QLatin1String("claude-desktop");
        QCOMPARE(result.status, desktopApps && desktopApp ? DetectedFramework::Status::installed
                                                          : DetectedFramework::Status::notFound);
    }
    auto *empty = child<QWidget>(m_step.get(), "emptyList");
    QVERIFY(empty && empty->isVisible());
    QStringList texts;
    for (QLabel *label : empty->findChildren<QLabel *>())
        texts.append(label->text());
    // The empty list holds exactly these two labels, in this order.
    QCOMPARE(texts, QStringList({QStringLiteral("No frameworks detected on this computer."),
                                 QStringLiteral("You can add one manually below, or skip this step.")}));
    QVERIFY(!child(m_step.get(), "continueButton")->isEnabled());

    // With nothing usable, Skip opens a 460 by 420 sheet instead of skipping; its Continue calls
    // skip once, closes the sheet and hands over no drafts.
    QTest::mouseClick(child(m_step.get(), "skipButton"), Qt::LeftButton);
    QCOMPARE(m_skips, 0);
    QDialog *sheet = m_step->emptyStateSheet();
    QVERIFY(sheet && sheet->isVisible());
    QCOMPARE(sheet->size(), QSize(460, 420));
    auto *leave = child<QPushButton>(sheet, "emptyStateContinueButton");
    // Waits until the layout has placed the Continue button fully inside the sheet's rectangle.
    QTRY_VERIFY(sheet->rect().contains(leave->geometry())); // nothing cut off
    QTest::mouseClick(leave, Qt::LeftButton);
    QCOMPARE(m_skips, 1);
    QTRY_VERIFY(!m_step->showingEmptyStateSheet());
    QVERIFY(m_continued.isEmpty());
}

// The sheet after "Skip for now" found nothing: titled and drawn as the wizard's other sheets and
// links, and it does not ask for the choice just made a second time.
void TestAgentConfigStep::emptyStateSheetLooksLikeTheWizard()
{
    // Nothing is planted, so detection finds nothing and Skip opens the sheet.
    m_step = makeStep();
    waitForDetection();
    auto *skip = child<QPushButton>(m_step.get(), "skipButton");
    QTest::mouseClick(skip, Qt::LeftButton);
    QDialog *sheet = m_step->emptyStateSheet();
    QVERIFY(sheet && sheet->isVisible());
    QCOMPARE(sheet->windowTitle(), QStringLiteral("No agent frameworks found"));

    const QList<QPushButton *> links = sheet->findChildren<QPushButton *>(QStringLiteral("suggestionLink"));
    // One link per suggestion, in the same order, each with the suggestion's name, the skip
    // button's text colour and no underline.
    QCOMPARE(links.size(), AgentConfigStep::suggestions.size());
    for (int i = 0; i < links.size(); ++i) {
        QPushButton *link = links[i];
        QCOMPARE(link->text(), AgentConfigStep::suggestions[i].name);
        // Drawn as the step's own link is: its colour, no underline.
        QCOMPARE(link->palette().color(QPalette::ButtonText), skip->palette().color(QPalette::ButtonText));
        QVERIFY(!link->font().underline());
    }
    // https URLs are routed to openUrl instead of a browser for the one click, then the handler is
    // removed; the click records the last suggestion's URL, does not skip and leaves the sheet
    // open.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "openUrl");
    QTest::mouseClick(links.last(), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QCOMPARE(m_opened, QList<QUrl>{QUrl(AgentConfigStep::suggestions.last().url)});
    QCOMPARE(m_skips, 0);
    QVERIFY(sheet->isVisible());

    // Apart from the links the sheet has only Continue, and it is the default button, so Enter
    // leaves through it.
    QStringList buttons;
    for (QPushButton *button : sheet->findChildren<QPushButton *>()) {
        if (!links.contains(button))
            buttons.append(button->text());
    }
    QCOMPARE(buttons, QStringList{QStringLiteral("Continue")});
    QVERIFY(child<QPushButton>(sheet, "emptyStateContinueButton")->isDefault());
}

void TestAgentConfigStep::listScrollsOnlyWhenItOverflows()
{
    m_step = makeStep();
    waitForDetection();
    auto *list = child<QScrollArea>(m_step.get(), "frameworkList");
    QVERIFY(list->isVisible());
    // Flushes posted events so the layout is settled before checking that the scroll bar is
    // hidden.
    QCoreApplication::sendPostedEvents();
    QVERIFY(!list->verticalScrollBar()->isVisible());
    // Twelve manual rows overflow the 460-pixel-high window, so the list gains a visible scroll
    // bar with a positive maximum.
    for (int i = 0; i < 12; ++i) {
        m_step->appendManualBackend(ManualBackendDraft::make(
            BackendConfig::mcpHTTP(QUrl(QStringLiteral("https://r%1.example/mcp").arg(i)), std::nullopt,
                                   QStringLiteral("Remote %1").arg(i))));
    }
    QTRY_VERIFY(list->verticalScrollBar()->isVisible());
    QVERIFY(list->verticalScrollBar()->maximum() > 0);
}

void TestAgentConfigStep::skipWithRowsLeavesAtOnce()
{
    // Goose is found and preselected, so Skip calls the skip callback at once, without the
    // empty-state sheet and without handing over drafts.
    makeExecutable(QStringLiteral(".local/bin/goose"));
    m_step = makeStep();
    waitForDetection();
    QVERIFY(m_step->selectedIds().contains(QStringLiteral("goose")));
    QTest::mouseClick(child(m_step.get(), "skipButton"), Qt::LeftButton);
    QCOMPARE(m_skips, 1);
    QVERIFY(!m_step->showingEmptyStateSheet());
    QVERIFY(m_continued.isEmpty());
}

void TestAgentConfigStep::continueNeedsASelectionOrADraft()
{
    // Continue is enabled by a selection, disabled once Goose is unselected, enabled again by a
    // manual draft and disabled after that draft's row is removed.
    makeExecutable(QStringLiteral(".local/bin/goose"));
    m_step = makeStep();
    waitForDetection();
    QVERIFY(child(m_step.get(), "continueButton")->isEnabled());
    m_step->toggle(QStringLiteral("goose"));
    QVERIFY(!child(m_step.get(), "continueButton")->isEnabled());
    const auto draft = ManualBackendDraft::make(BackendConfig::mcpHTTP(
        QUrl(QStringLiteral("https://r.example/mcp")), std::nullopt, QStringLiteral("R")));
    m_step->appendManualBackend(draft);
    QVERIFY(child(m_step.get(), "continueButton")->isEnabled());
    QTest::mouseClick(child(m_step.get(), "removeManualButton"), Qt::LeftButton);
    QTRY_VERIFY(m_step->manualBackends().isEmpty());
    QVERIFY(!child(m_step.get(), "continueButton")->isEnabled());
}

// Adds two drafts through the form with identical fields, then removes one by id and cancels a
// third form.
void TestAgentConfigStep::formAddsDraftsInOrder()
{
    m_step = makeStep();
    waitForDetection();
    auto addThroughForm = [this](const QString &name) {
        QTest::mouseClick(child(m_step.get(), "addBackendButton"), Qt::LeftButton);
        AddManualBackendSheet *sheet = m_step->addSheet();
        QVERIFY(sheet && sheet->isVisible());
        QTest::keyClicks(child<QLineEdit>(sheet, "displayNameField"), name);
        QTest::keyClicks(child<QLineEdit>(sheet, "urlField"), QStringLiteral("https://same.example/v1"));
        QTest::keyClicks(child<QLineEdit>(sheet, "modelField"), QStringLiteral("m"));
        QTest::keyClick(child<QLineEdit>(sheet, "modelField"), Qt::Key_Return); // Add
        QTRY_VERIFY(!m_step->showingAddSheet());
        // The focus goes on where the person goes on, not back to the top of the window.
        QCOMPARE(m_step->focusWidget(), child(m_step.get(), "continueButton"));
    };
    addThroughForm(QStringLiteral("Same"));
    addThroughForm(QStringLiteral("Same"));
    QCOMPARE(m_step->manualBackends().size(), 2);
    // Identical fields still yield distinct ids, so two such drafts are kept as separate rows.
    QVERIFY(m_step->manualBackends()[0].id != m_step->manualBackends()[1].id);
    QTRY_COMPARE(m_step->findChildren<QWidget *>(QStringLiteral("manualRow")).size(), 2);

    // Removing one row removes only that draft.
    const QUuid kept = m_step->manualBackends()[1].id;
    // Removing by id removes only the draft with that id and keeps the other.
    m_step->removeManualBackend(m_step->manualBackends()[0].id);
    QCOMPARE(m_step->manualBackends().size(), 1);
    QCOMPARE(m_step->manualBackends()[0].id, kept);

    // Closing the form without adding changes nothing.
    QTest::mouseClick(child(m_step.get(), "addBackendButton"), Qt::LeftButton);
    QTest::mouseClick(child(m_step->addSheet(), "cancelButton"), Qt::LeftButton);
    QTRY_VERIFY(!m_step->showingAddSheet());
    QCOMPARE(m_step->manualBackends().size(), 1);
}

void TestAgentConfigStep::manualDetailText_data()
{
    // Detail text joins type label, URL text and, for OpenAI-compatible drafts, the model with " ·
    // "; a key is never shown, with or without one.
    QTest::addColumn<ManualBackendDraft>("draft");
    QTest::addColumn<QString>("detail");
    const QUrl base(QStringLiteral("https://api.example.com/v1"));
    QTest::addRow("OpenAI-compatible with key")
        << ManualBackendDraft::make(BackendConfig::openAICompatible(
               base, QStringLiteral("secret"), QStringLiteral("m1"), QStringLiteral("x")))
        << QStringLiteral("OpenAI-compat · https://api.example.com/v1 · m1");
    QTest::addRow("OpenAI-compatible without key")
        << ManualBackendDraft::make(
               BackendConfig::openAICompatible(base, std::nullopt, QStringLiteral("m1"), QStringLiteral("x")))
        << QStringLiteral("OpenAI-compat · https://api.example.com/v1 · m1");
    // Shown as the URL's text, escapes and all.
    QTest::addRow("escaped path")
        << ManualBackendDraft::make(BackendConfig::openAICompatible(
               QUrl(QStringLiteral("http://127.0.0.1:8080/my%20models/v1"), QUrl::StrictMode), std::nullopt,
               QStringLiteral("m1"), QStringLiteral("x")))
        << QStringLiteral("OpenAI-compat · http://127.0.0.1:8080/my%20models/v1 · m1");
    QTest::addRow("remote MCP") << ManualBackendDraft::make(
                                       BackendConfig::mcpHTTP(QUrl(QStringLiteral("https://mcp.example/mcp")),
                                                              QStringLiteral("secret"), QStringLiteral("x")))
                                << QStringLiteral("Remote MCP · https://mcp.example/mcp");
}

void TestAgentConfigStep::manualDetailText()
{
    // manualDetailText is static, so no step or detection is needed here.
    QFETCH(ManualBackendDraft, draft);
    QFETCH(QString, detail);
    QCOMPARE(AgentConfigStep::manualDetailText(draft), detail);
}

QTEST_MAIN(TestAgentConfigStep)
#include "tst_agentconfigstep.moc"
