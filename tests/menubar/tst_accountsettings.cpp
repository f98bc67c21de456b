/*
 * Exercises the account window: the bridge-name field and its thirty-character commit on Return,
 * sign-in against the fixture's listening relay, how relay and transport errors are shown, and
 * sign-out. Each case gets a fresh fixture and fresh window services from init, with the relay's
 * host stored in settings so sign-in requests reach that relay. Assertions read stored state
 * through the fixture's settings and the shared keychain, and they find widgets by object name, so
 * renaming an object in the view breaks these lookups.
 */
#include "menubar/AccountSettingsView.h"

#include "core/KeychainManager.h"
#include "platform/StoredNames.h"
#include "platform/SystemInfo.h"
#include "support/ShownText.h"
#include "support/bridge/BridgeFixture.h"
#include "support/bridge/WindowServices.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <algorithm>

class TestAccountSettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void opensWithStoredState();
    void nameDefaultsToHostNameWithoutStoringIt();
    void commitKeepsThirtyCharacters_data();
    void commitKeepsThirtyCharacters();
    void committedNameReachesTheRelay();
    void commitStoresTheNameWithoutABridgeRunning();
    void signInStoresTokenAndEmail();
    void failedSignInShowsRelayError();
    void signInDisabledUntilBothFieldsAndWhileLoading();
    void signOutForgetsAccountOnly();

private:
    // Looks a line edit up by its object name; the result is used without a null check.
    QLineEdit *field(AccountSettingsView &view, const char *name)
    {
        return view.findChild<QLineEdit *>(QLatin1String(name));
    }
    QPushButton *button(AccountSettingsView &view, const char *name)
    {
        return view.findChild<QPushButton *>(QLatin1String(name));
    }
    // Both halves are needed: isVisible holds only while the window and all its ancestors are
    // shown, which is why every case calls show before asking.
    bool showsSignedInRow(AccountSettingsView &view)
    {
        return button(view, "signOutButton")->isVisible() && !button(view, "signInButton")->isVisible();
    }

    std::unique_ptr<BridgeFixture> m_fixture;
    std::unique_ptr<WindowServices> m_services;
};

void TestAccountSettings::init()
{
    // A new fixture per case keeps relay accounts, recorded requests, agent cards and settings
    // from carrying over between cases.
    m_fixture = std::make_unique<BridgeFixture>();
    QVERIFY(m_fixture->relay.listen());
    // Points the account code at the relay that was just started, using the host it listens on.
    m_fixture->env.settings().setValue(QStringLiteral("relayHost"), m_fixture->relay.host());
    m_services = std::make_unique<WindowServices>();
}

void TestAccountSettings::cleanup()
{
    // Torn down in reverse order of creation: the services go before the fixture.
    m_services.reset();
    m_fixture.reset();
}

void TestAccountSettings::opensWithStoredState()
{
    Settings &settings = m_fixture->env.settings();
    settings.setValue(QStringLiteral("bridgeName"), QString()); // an empty name is used as it is
    settings.setValue(QStringLiteral("accountEmail"), QStringLiteral("ada@example.com"));
    // A stored relay token together with an email is the state the window reads as signed in, as
    // the checks below expect.
    KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));

    AccountSettingsView view(m_services->account);
    view.show();
    QCOMPARE(field(view, "bridgeNameField")->text(), QString());
    QVERIFY(view.isSignedIn());
    QVERIFY(showsSignedInRow(view));
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("emailLabel"))->text(),
             QStringLiteral("ada@example.com"));
}

void TestAccountSettings::nameDefaultsToHostNameWithoutStoringIt()
{
    AccountSettingsView view(m_services->account);
    view.show();
    // When the host name is unknown or empty the field shows a fixed default instead, so the
    // expected text is computed the same way here.
    const QString host = prettyHostName();
    QCOMPARE(field(view, "bridgeNameField")->text(),
             host == QLatin1String("Unknown") || host.isEmpty() ? QStringLiteral("My Computer") : host);
    QVERIFY(!view.isSignedIn());
    QVERIFY(!showsSignedInRow(view));

    // An edit without Return is not stored.
    QTest::keyClicks(field(view, "bridgeNameField"), QStringLiteral("x"));
    // Closing the window does not commit the typed edit, so the setting is still absent
    // afterwards.
    view.close();
    QVERIFY(!m_fixture->env.settings().contains(QStringLiteral("bridgeName")));
}

void TestAccountSettings::commitKeepsThirtyCharacters_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");

    // Exactly thirty ASCII characters, the most the commit keeps.
    const QString thirty = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123");
    QTest::newRow("31 characters") << thirty + QStringLiteral("4") << thirty;
    QTest::newRow("exactly 30") << thirty << thirty;
    QTest::newRow("empty stays empty") << QString() << QString();
    // Each flag, emoji with modifier and accented letter counts as one character.
    const QString flag = QStringLiteral("🇫🇷");
    const QString wave = QStringLiteral("👋🏽");
    const QString accented = QStringLiteral("e\u0301");
    QString typed;
    for (int i = 0; i < 10; ++i)
        typed += flag + wave + accented;
    // Ten repeats of three clusters make thirty perceived characters, though far more UTF-16 code
    // units; only the trailing "!" is dropped.
    QTest::newRow("grapheme clusters") << typed + QStringLiteral("!") << typed;
    // Twenty-nine letters plus two clusters make thirty-one characters: the cut keeps the first
    // cluster whole and drops the second, rather than splitting code units inside it.
    QTest::newRow("cut inside clusters")
        << QString(29, QLatin1Char('a')) + flag + wave << QString(29, QLatin1Char('a')) + flag;
}

void TestAccountSettings::commitKeepsThirtyCharacters()
{
    QFETCH(QString, typed);
    QFETCH(QString, stored);

    AccountSettingsView view(m_services->account);
    view.show();
    // The text is placed at once and committed by Return; the field then shows the shortened
    // value, and settings hold the same one.
    field(view, "bridgeNameField")->setText(typed);
    QTest::keyClick(field(view, "bridgeNameField"), Qt::Key_Return);
    QCOMPARE(field(view, "bridgeNameField")->text(), stored);
    // Settings values come back as JSON, so the expected name is wrapped in a QJsonValue to
    // compare.
    QCOMPARE(m_fixture->env.settings().value(QStringLiteral("bridgeName")), QJsonValue(stored));
}

void TestAccountSettings::committedNameReachesTheRelay()
{
    m_fixture->relay.close();
    m_fixture->start();
    // start reports its own problems through test checks, so a failure inside it stops this case
    // here.
    QVERIFY(!QTest::currentTestFailed());
    QTRY_VERIFY(!m_fixture->agentCards.isEmpty());
    // Cards sent during the start are dropped, so the check below looks only at cards that arrive
    // from now on.
    m_fixture->agentCards.clear();

    AccountSettingsView view(m_services->account);
    view.show();
    field(view, "bridgeNameField")->setText(QStringLiteral("Kitchen"));
    QTest::keyClick(field(view, "bridgeNameField"), Qt::Key_Return);
    // The start may send another card late on a slow machine (once its backends are registered):
    // the committed name must come in one of them.
    QTRY_VERIFY(
        std::any_of(m_fixture->agentCards.cbegin(), m_fixture->agentCards.cend(),
                    [](const auto &card) { return QJsonDocument(card).toJson().contains("\"Kitchen\""); }));
}

void TestAccountSettings::commitStoresTheNameWithoutABridgeRunning()
{
    // The window only stores the name; the bridge manager, when there is one, sends it on.
    AccountSettingsView view(m_services->account);
    view.show();
    // Thirty-five characters typed; thirty must remain both in the field and in settings.
    field(view, "bridgeNameField")->setText(QString(35, QLatin1Char('n')));
    QTest::keyClick(field(view, "bridgeNameField"), Qt::Key_Return);
    QCOMPARE(field(view, "bridgeNameField")->text(), QString(30, QLatin1Char('n')));
    QCOMPARE(m_fixture->env.settings().value(QStringLiteral("bridgeName")),
             QJsonValue(QString(30, QLatin1Char('n'))));
    // No bridge was started in this case, so nothing may have sent a card to the relay.
    QVERIFY(m_fixture->agentCards.isEmpty());
}

void TestAccountSettings::signInStoresTokenAndEmail()
{
    // addAccount returns the token the relay hands out for this login, which is compared with the
    // keychain entry below.
    const QString token =
        m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    AccountSettingsView view(m_services->account);
    view.show();
    QSignalSpy finished(&view, &AccountSettingsView::signInFinished);
    QTest::keyClicks(field(view, "signInEmailField"), QStringLiteral("ada@example.com"));
    QTest::keyClicks(field(view, "signInPasswordField"), QStringLiteral("pw"));
    QTest::mouseClick(button(view, "signInButton"), Qt::LeftButton);
    // Checked right after the click, before the event loop processes the reply: the request is
    // pending and the button is locked.
    QVERIFY(view.isLoading());
    QVERIFY(!button(view, "signInButton")->isEnabled());

    QVERIFY(finished.wait());
    // The first argument of signInFinished reports success.
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(KeychainManager::shared().load(SecretName::relayToken), std::optional<QString>(token));
    QCOMPARE(m_fixture->env.settings().value(QStringLiteral("accountEmail")),
             QJsonValue(QStringLiteral("ada@example.com")));
    QVERIFY(showsSignedInRow(view));
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("emailLabel"))->text(),
             QStringLiteral("ada@example.com"));

    const auto requests = m_fixture->relay.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().path, QStringLiteral("/api/login"));
    // Login goes without an authorization header and carries the credentials in a JSON body.
    QVERIFY(!requests.first().headers.contains(QStringLiteral("authorization")));
    const QJsonObject body = QJsonDocument::fromJson(requests.first().body).object();
    QCOMPARE(body.value(QStringLiteral("email")).toString(), QStringLiteral("ada@example.com"));
    QCOMPARE(body.value(QStringLiteral("password")).toString(), QStringLiteral("pw"));
}

void TestAccountSettings::failedSignInShowsRelayError()
{
    m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    AccountSettingsView view(m_services->account);
    view.show();
    QSignalSpy finished(&view, &AccountSettingsView::signInFinished);
    QTest::keyClicks(field(view, "signInEmailField"), QStringLiteral("ada@example.com"));
    QTest::keyClicks(field(view, "signInPasswordField"), QStringLiteral("wrong"));
    QTest::mouseClick(button(view, "signInButton"), Qt::LeftButton);
    QVERIFY(finished.wait());

    QCOMPARE(finished.first().first().toBool(), false);
    auto *error = view.findChild<QLabel *>(QStringLiteral("errorLabel"));
    QVERIFY(error->isVisible());
    QCOMPARE(error->text(), QStringLiteral("Invalid email or password"));
    QVERIFY(!view.isSignedIn());
    // The relay's words are shown as they came, never read as markup.
    m_fixture->relay.setScriptedReply(
        QStringLiteral("POST"), QStringLiteral("/api/login"),
        {401, QJsonDocument(QJsonObject{{QStringLiteral("error"), OlvaraTest::markupName()}}).toJson(), {}});
    // The spy is emptied so the next wait counts only the second attempt.
    finished.clear();
    QTest::mouseClick(button(view, "signInButton"), Qt::LeftButton);
    QVERIFY(finished.wait());
    // shownText reads the label as displayed, so the markup-like name must appear literally rather
    // than rendered.
    QCOMPARE(OlvaraTest::shownText(error), OlvaraTest::markupName());
    m_fixture->relay.clearScriptedReplies();
    // After a failed attempt the password stays typed, the button is usable again, and neither a
    // token nor an email has been stored.
    QCOMPARE(field(view, "signInPasswordField")->text(), QStringLiteral("wrong"));
    QVERIFY(button(view, "signInButton")->isEnabled());
    QVERIFY(!KeychainManager::shared().load(SecretName::relayToken));
    QVERIFY(!m_fixture->env.settings().contains(QStringLiteral("accountEmail")));

    // The relay gone: the transport's own text.
    m_fixture->relay.close();
    QTest::mouseClick(button(view, "signInButton"), Qt::LeftButton);
    // The previous error is hidden as soon as a new attempt starts, before its result arrives.
    QVERIFY(!error->isVisible());
    QVERIFY(finished.wait());
    QVERIFY(error->isVisible());
    // The text comes from the transport layer, so only its presence is checked.
    QVERIFY(!error->text().isEmpty());
}

void TestAccountSettings::signInDisabledUntilBothFieldsAndWhileLoading()
{
    AccountSettingsView view(m_services->account);
    view.show();
    QPushButton *signIn = button(view, "signInButton");
    // Disabled while either field is empty; it becomes enabled only once both hold text.
    QVERIFY(!signIn->isEnabled());
    QTest::keyClicks(field(view, "signInEmailField"), QStringLiteral("a"));
    QVERIFY(!signIn->isEnabled());
    QTest::keyClicks(field(view, "signInPasswordField"), QStringLiteral("b"));
    QVERIFY(signIn->isEnabled());

    // A second press while the first request runs sends nothing more.
    QSignalSpy finished(&view, &AccountSettingsView::signInFinished);
    QTest::mouseClick(signIn, Qt::LeftButton);
    // Calling signIn directly gets past the disabled button; it must still send nothing while the
    // first request runs, leaving exactly one recorded request.
    view.signIn();
    QVERIFY(finished.wait());
    QCOMPARE(m_fixture->relay.requests().size(), 1);
}

void TestAccountSettings::signOutForgetsAccountOnly()
{
    // Two keychain entries: the relay token, which sign-out removes, and a bridge token under
    // another name, which must survive it.
    KeychainManager::shared().save(SecretName::relayToken, QStringLiteral("relay-token"));
    KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.bridge"),
                                   QStringLiteral("bridge-token"));
    m_fixture->env.settings().setValue(QStringLiteral("accountEmail"), QStringLiteral("ada@example.com"));

    AccountSettingsView view(m_services->account);
    view.show();
    QTest::mouseClick(button(view, "signOutButton"), Qt::LeftButton);
    // Sign-out takes effect at once, with no reply to wait for, and leaves every other stored
    // secret in place.
    QVERIFY(!view.isSignedIn());
    QVERIFY(!showsSignedInRow(view));
    QVERIFY(!KeychainManager::shared().load(SecretName::relayToken));
    QVERIFY(!m_fixture->env.settings().contains(QStringLiteral("accountEmail")));
    QCOMPARE(KeychainManager::shared().load(QStringLiteral("chat.olvara.bridge.bridge")),
             std::optional<QString>(QStringLiteral("bridge-token")));
}

QTEST_MAIN(TestAccountSettings)
#include "tst_accountsettings.moc"
