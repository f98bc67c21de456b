/*
 * Drives AddManualBackendSheet through its widgets as a user would. Each test builds a Form, which
 * shows a fresh sheet, collects through the sheet's callback every ManualBackendDraft it hands out
 * and finds its children by object name. The tests cover the state of a new sheet, the rule that
 * enables Add (name, URL scheme and host, and a model only for OpenAI-compatible), the contents of
 * a submitted draft including the optional API key, submitting with Return or Enter, cancelling,
 * the model field following the type, and the raw names of the backend types. No state carries
 * from one Form to the next.
 */
#include "widgets/AddManualBackendSheet.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

class TestAddManualBackendSheet : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void freshSheetStartsEmpty();
    void addRule_data();
    void addRule();
    void submitBuildsDraft_data();
    void submitBuildsDraft();
    void returnKeyAddsAndEachDraftIsNew();
    void cancelAddsNothing();
    void modelFieldFollowsType();
    void rawValues();
};

namespace {

// `added` grows once for each call of the sheet's callback, so its size tells how many drafts the
// sheet handed out.
struct Form
{
    AddManualBackendSheet sheet;
    QList<ManualBackendDraft> added;

    Form() : sheet([this](const ManualBackendDraft &draft) { added.append(draft); }) { sheet.show(); }

    // Children are found by object name, so renaming one in the sheet makes these return null and
    // the tests crash on the dereference.
    QLineEdit *field(const char *name) { return sheet.findChild<QLineEdit *>(QLatin1String(name)); }
    QPushButton *button(const char *name) { return sheet.findChild<QPushButton *>(QLatin1String(name)); }

    void fill(bool remote, const QString &name, const QString &url, const QString &key, const QString &model)
    {
        // The type is chosen first so that the enable rule sees the right type while the fields
        // are typed. keyClicks sends each character as a key event, as typing does.
        QTest::mouseClick(button(remote ? "typeRemoteMCP" : "typeOpenAICompatible"), Qt::LeftButton);
        QTest::keyClicks(field("displayNameField"), name);
        QTest::keyClicks(field("urlField"), url);
        QTest::keyClicks(field("apiKeyField"), key);
        if (!model.isEmpty())
            field("modelField")->setText(model); // hidden for Remote MCP, but its text survives
    }
};

} // namespace

void TestAddManualBackendSheet::freshSheetStartsEmpty()
{
    Form form;
    // A new sheet starts on the OpenAI-compatible type.
    QVERIFY(form.button("typeOpenAICompatible")->isChecked());
    QVERIFY(!form.button("typeRemoteMCP")->isChecked());
    for (const char *name : {"displayNameField", "urlField", "apiKeyField", "modelField"})
        QVERIFY(form.field(name)->text().isEmpty());
    QVERIFY(!form.button("addButton")->isEnabled());
    QCOMPARE(form.field("apiKeyField")->echoMode(), QLineEdit::Password);
    QCOMPARE(form.field("urlField")->placeholderText(),
             QStringLiteral("Base URL (e.g. https://api.venice.ai/v1)"));
}

void TestAddManualBackendSheet::addRule_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("enabled");

    // Columns: remote type, name, URL, model, expected enabled. The rows show that only
    // OpenAI-compatible needs a model, that a name of spaces passes as non-empty, and that a URL
    // needs an http or https scheme and a host without spaces, so file, ftp, a missing scheme or a
    // missing host all fail.
    QTest::newRow("openai complete") << false << "Venice"
                                     << "https://api.venice.ai/v1"
                                     << "m" << true;
    QTest::newRow("openai without model") << false << "Venice"
                                          << "https://api.venice.ai/v1"
                                          << "" << false;
    QTest::newRow("no name") << false << ""
                             << "https://api.venice.ai/v1"
                             << "m" << false;
    QTest::newRow("name of spaces counts") << false << "  "
                                           << "http://10.0.0.2:1234/v1"
                                           << "m" << true;
    QTest::newRow("remote without model") << true << "Tools"
                                          << "https://mcp.example.com/mcp"
                                          << "" << true;
    QTest::newRow("no url") << true << "Tools"
                            << ""
                            << "" << false;
    QTest::newRow("no scheme") << true << "Tools"
                               << "mcp.example.com/mcp"
                               << "" << false;
    QTest::newRow("file url") << true << "Tools"
                              << "file:///etc/passwd"
                              << "" << false;
    QTest::newRow("other scheme") << false << "Venice"
                                  << "ftp://example.com/v1"
                                  << "m" << false;
    QTest::newRow("no host") << false << "Venice"
                             << "https:///v1"
                             << "m" << false;
    QTest::newRow("space in host") << false << "Venice"
                                   << "https://exa mple.com/v1"
                                   << "m" << false;
}

void TestAddManualBackendSheet::addRule()
{
    QFETCH(bool, remote);
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(QString, model);
    QFETCH(bool, enabled);

    Form form;
    // The key is left empty because the enable rule does not look at it.
    form.fill(remote, name, url, QString(), model);
    QCOMPARE(form.button("addButton")->isEnabled(), enabled);
    // The button's state and canAdd() must agree, so the rule lives in one place.
    QCOMPARE(form.sheet.canAdd(), enabled);

    // A press that the rule forbids adds nothing and keeps the sheet open.
    form.sheet.submit();
    QCOMPARE(form.added.size(), enabled ? 1 : 0);
    // A submit that is accepted closes the sheet, and a refused one leaves it shown.
    QCOMPARE(form.sheet.isVisible(), !enabled);
}

void TestAddManualBackendSheet::submitBuildsDraft_data()
{
    QTest::addColumn<bool>("remote");
    QTest::addColumn<QString>("key");
    QTest::addColumn<std::optional<QString>>("expectedKey");

    // An empty key becomes no key at all, while a key of one space is kept as it is and not
    // trimmed.
    QTest::newRow("openai, no key") << false << QString() << std::optional<QString>();
    QTest::newRow("openai, key of one space") << false << " " << std::optional<QString>(QStringLiteral(" "));
    QTest::newRow("remote, key") << true << "sk-1" << std::optional<QString>(QStringLiteral("sk-1"));
    QTest::newRow("remote, no key") << true << QString() << std::optional<QString>();
}

void TestAddManualBackendSheet::submitBuildsDraft()
{
    QFETCH(bool, remote);
    QFETCH(QString, key);
    QFETCH(std::optional<QString>, expectedKey);

    Form form;
    QSignalSpy added(&form.sheet, &AddManualBackendSheet::draftAdded);
    const QString url =
        remote ? QStringLiteral("https://mcp.example.com/mcp") : QStringLiteral("http://127.0.0.1:1234/v1");
    form.fill(remote, QStringLiteral("My backend"), url, key, QStringLiteral("llama-3"));
    QTest::mouseClick(form.button("addButton"), Qt::LeftButton);

    QCOMPARE(form.added.size(), 1);
    QCOMPARE(added.size(), 1);
    const ManualBackendDraft draft = form.added.first();
    // Each draft carries an id of its own, checked as not null here and as distinct across sheets
    // below.
    QVERIFY(!draft.id.isNull());
    QCOMPARE(draft.config.displayName(), QStringLiteral("My backend"));
    QCOMPARE(draft.config.kind(), remote ? BackendConfig::MCPHTTP : BackendConfig::OpenAICompatible);
    QCOMPARE(draft.config.url(), QUrl(url));
    QCOMPARE(draft.config.apiKey(), expectedKey);
    // The model text is not used for a remote MCP server, whatever it holds.
    const auto *openAI = draft.config.as<OpenAICompatibleBackend::Config>();
    QCOMPARE(openAI ? openAI->model : QString(), remote ? QString() : QStringLiteral("llama-3"));
    QVERIFY(!form.sheet.isVisible());
    QCOMPARE(form.sheet.result(), int(QDialog::Accepted));

    // The sheet hands out one draft only.
    form.sheet.submit();
    // A second submit after the sheet was accepted adds nothing.
    QCOMPARE(form.added.size(), 1);
}

void TestAddManualBackendSheet::returnKeyAddsAndEachDraftIsNew()
{
    Form first;
    first.fill(false, QStringLiteral("A"), QStringLiteral("https://api.venice.ai/v1"), QString(),
               QStringLiteral("m"));
    // Return in the name field and Enter (the keypad key) in the URL field both submit the sheet.
    QTest::keyClick(first.field("displayNameField"), Qt::Key_Return);
    Form second;
    second.fill(false, QStringLiteral("A"), QStringLiteral("https://api.venice.ai/v1"), QString(),
                QStringLiteral("m"));
    QTest::keyClick(second.field("urlField"), Qt::Key_Enter);

    QCOMPARE(first.added.size(), 1);
    QCOMPARE(second.added.size(), 1);
    // The same input gives equal configs, yet each sheet makes its own id.
    QVERIFY(first.added.first().config == second.added.first().config);
    QVERIFY(first.added.first().id != second.added.first().id);
}

void TestAddManualBackendSheet::cancelAddsNothing()
{
    Form form;
    QSignalSpy added(&form.sheet, &AddManualBackendSheet::draftAdded);
    form.fill(false, QStringLiteral("A"), QStringLiteral("https://api.venice.ai/v1"), QString(),
              QStringLiteral("m"));
    QTest::mouseClick(form.button("cancelButton"), Qt::LeftButton);
    QVERIFY(form.added.isEmpty());
    QCOMPARE(added.size(), 0);
    QVERIFY(!form.sheet.isVisible());
    QCOMPARE(form.sheet.result(), int(QDialog::Rejected));

    // A new sheet shows nothing typed into the cancelled one.
    Form next;
    QVERIFY(next.field("displayNameField")->text().isEmpty());
}

void TestAddManualBackendSheet::modelFieldFollowsType()
{
    Form form;
    // Text set before switching to Remote MCP is kept while the field is hidden and is there again
    // when it reappears.
    form.field("modelField")->setText(QStringLiteral("kept"));
    QTest::mouseClick(form.button("typeRemoteMCP"), Qt::LeftButton);
    QCOMPARE(form.sheet.type(), AddManualBackendSheet::BackendType::mcpHTTP);
    QVERIFY(form.field("modelField")->isHidden());
    QCOMPARE(form.field("urlField")->placeholderText(),
             QStringLiteral("Endpoint URL (e.g. https://mcp.example.com/mcp)"));
    QTest::mouseClick(form.button("typeOpenAICompatible"), Qt::LeftButton);
    QVERIFY(!form.field("modelField")->isHidden());
    QCOMPARE(form.field("modelField")->text(), QStringLiteral("kept"));
}

void TestAddManualBackendSheet::rawValues()
{
    using Type = AddManualBackendSheet::BackendType;
    // allBackendTypes lists OpenAI-compatible first. Each type maps to its raw name and back to
    // itself.
    QCOMPARE(AddManualBackendSheet::allBackendTypes(), (QList<Type>{Type::openAICompat, Type::mcpHTTP}));
    for (Type type : AddManualBackendSheet::allBackendTypes())
        QCOMPARE(AddManualBackendSheet::backendTypeFromRawValue(AddManualBackendSheet::rawValue(type)), type);
    QCOMPARE(AddManualBackendSheet::rawValue(Type::openAICompat), QStringLiteral("OpenAI-compatible"));
    QCOMPARE(AddManualBackendSheet::rawValue(Type::mcpHTTP), QStringLiteral("Remote MCP"));
    // Matching the raw name is case-sensitive: "remote mcp" is not "Remote MCP", so it maps to no
    // type.
    QVERIFY(!AddManualBackendSheet::backendTypeFromRawValue(QStringLiteral("remote mcp")));
}

QTEST_MAIN(TestAddManualBackendSheet)
#include "tst_addmanualbackendsheet.moc"
