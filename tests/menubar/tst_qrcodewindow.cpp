#include "menubar/QRCodeWindowView.h"

#include "bridge/PairingQRPayload.h"
#include "core/KeychainManager.h"
#include "openclaw/OpenClawClient.h"
#include "support/bridge/BridgeFixture.h"
#include "support/bridge/WindowServices.h"
#include "widgets/QRCode.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>

class TestQRCodeWindow : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void signedInCodeGoesIntoThePayload();
    void withoutPairingCode_data();
    void withoutPairingCode();
    void eachPressAsksForANewCode();
    void closingDropsTheImage();
    void hintLeavesNoWordAlone();

private:
    // What the window should show for these inputs.
    QImage expectedImage(const QString &name, const std::optional<QString> &code,
                         const std::optional<QString> &bridgeId)
    {
        // Builds the payload from the client's current endpoint URL and gateway token plus the
        // given name, code and bridge id, and renders it at the view's own size. The result is
        // dereferenced unchecked, so a payload that fails to render ends the test here.
        return *generateQRCode(buildUnifiedQRPayload(name, m_manager->openClawClient()->endpointURL(),
                                                     m_manager->openClawClient()->gatewayToken(), code,
                                                     bridgeId),
                               QRCodeWindowView::qrSize);
    }
    // Keeps only the requests to the pairing endpoint, in recorded order, so calls the window
    // makes to other relay paths do not change the counts.
    QList<RelayStandin::RecordedRequest> pairRequests() const
    {
        QList<RelayStandin::RecordedRequest> result;
        for (const auto &request : m_fixture->relay.requests()) {
            if (request.path == QLatin1String("/api/pair"))
                result.append(request);
        }
        return result;
    }

    // The three are built in this order in init. Services take a raw pointer to the manager.
    std::unique_ptr<BridgeFixture> m_fixture;
    std::unique_ptr<BridgeManager> m_manager;
    std::unique_ptr<WindowServices> m_services;
};

void TestQRCodeWindow::init()
{
    // Both overrides are set before the fixture and manager exist, so everything built afterwards
    // sees the test host and a fixed local address.
    setQRRelayHostForTesting(QStringLiteral("relay.example"));
    setQRLocalAddressProviderForTesting(
        [] { return std::optional<QString>(QStringLiteral("192.168.1.20")); });
    m_fixture = std::make_unique<BridgeFixture>();
    QVERIFY(m_fixture->relay.listen());
    m_fixture->env.settings().setValue(QStringLiteral("relayHost"), m_fixture->relay.host());
    m_manager = std::make_unique<BridgeManager>();
    // A known gateway token goes into the payload, so expectedImage can rebuild the same bytes.
    m_manager->openClawClient()->setGatewayToken(QStringLiteral("gateway-secret"));
    m_services = std::make_unique<WindowServices>(m_manager.get());
}

void TestQRCodeWindow::cleanup()
{
    // Services hold the manager's raw pointer, so they go first, then the manager, then the
    // fixture it was built on.
    m_services.reset();
    m_manager.reset();
    m_fixture.reset();
}

void TestQRCodeWindow::signedInCodeGoesIntoThePayload()
{
    const QString relayToken =
        m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw"));
    KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.relay"), relayToken);
    m_fixture->env.settings().setValue(QStringLiteral("bridgeId"), QStringLiteral("bridge-7"));
    m_fixture->env.settings().setValue(QStringLiteral("bridgeName"), QStringLiteral("Studio"));
    QSignalSpy issued(&m_fixture->relay, &RelayStandin::pairingCodeIssued);

    QRCodeWindowView view(m_manager.get(), m_services->account);
    QVERIFY(view.isLoading());
    QSignalSpy generated(&view, &QRCodeWindowView::codeGenerated);
    view.show();
    // Showing starts a run, and the generate button stays disabled until the code arrives.
    QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("generateButton"))->isEnabled());
    QVERIFY(generated.wait());

    QCOMPARE(issued.size(), 1);
    // Argument 1 of pairingCodeIssued is the issued code; it must appear in the payload together
    // with the bridge name and id from settings.
    const QString code = issued.first().at(1).toString();
    QVERIFY(!view.isLoading());
    QVERIFY(view.qrImage());
    QCOMPARE(*view.qrImage(), expectedImage(QStringLiteral("Studio"), code, QStringLiteral("bridge-7")));
    QVERIFY(!view.errorMessage());
    QVERIFY(view.findChild<QLabel *>(QStringLiteral("qrImage"))->isVisible());
    QVERIFY(view.findChild<QPushButton *>(QStringLiteral("generateButton"))->isEnabled());

    const auto requests = pairRequests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QStringLiteral("POST"));
    // The stored relay token is sent as a bearer token on the single POST.
    QCOMPARE(requests.first().headers.value(QStringLiteral("authorization")),
             QStringLiteral("Bearer ") + relayToken);
    // The pairing request carries an empty JSON object as its body.
    QCOMPARE(QJsonDocument::fromJson(requests.first().body).object(), QJsonObject());
}

void TestQRCodeWindow::withoutPairingCode_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<bool>("relayRefuses");
    QTest::addColumn<int>("pairRequests");

    // Not signed in: no pairing request at all. Relay refuses: one request is made and answered
    // with a scripted 500.
    QTest::newRow("not signed in") << false << false << 0;
    QTest::newRow("relay refuses") << true << true << 1;
}

void TestQRCodeWindow::withoutPairingCode()
{
    QFETCH(bool, signedIn);
    QFETCH(bool, relayRefuses);
    QFETCH(int, pairRequests);

    if (signedIn)
        KeychainManager::shared().save(QStringLiteral("chat.olvara.bridge.relay"),
                                       QStringLiteral("unknown-token"));
    if (relayRefuses)
        m_fixture->relay.setScriptedReply(QStringLiteral("POST"), QStringLiteral("/api/pair"),
                                          {500, R"({"error":"down"})", {}});
    m_fixture->env.settings().setValue(QStringLiteral("bridgeId"), QStringLiteral("bridge-7"));

    QRCodeWindowView view(m_manager.get(), m_services->account);
    QSignalSpy generated(&view, &QRCodeWindowView::codeGenerated);
    view.show();
    QVERIFY(generated.wait());
    // QFETCH declared a local int named pairRequests, so the member function has to be reached
    // through this.
    QCOMPARE(this->pairRequests().size(), pairRequests);
    // Silent: the code is shown without a pairing code, under the default name.
    QVERIFY(view.qrImage());
    // No bridgeName is set in this test, so the view falls back to its default name and omits the
    // code.
    QCOMPARE(*view.qrImage(),
             expectedImage(QStringLiteral("My Computer"), std::nullopt, QStringLiteral("bridge-7")));
    QVERIFY(!view.errorMessage());
}

void TestQRCodeWindow::eachPressAsksForANewCode()
{
    // Signed in with a real account, so both runs reach the relay and each gets its own code.
    KeychainManager::shared().save(
        QStringLiteral("chat.olvara.bridge.relay"),
        m_fixture->relay.addAccount(QStringLiteral("ada@example.com"), QStringLiteral("pw")));
    m_fixture->env.settings().setValue(QStringLiteral("bridgeId"), QStringLiteral("bridge-7"));
    QRCodeWindowView view(m_manager.get(), m_services->account);
    QSignalSpy generated(&view, &QRCodeWindowView::codeGenerated);
    view.show();
    QVERIFY(generated.wait());
    const QImage first = *view.qrImage();

    auto *button = view.findChild<QPushButton *>(QStringLiteral("generateButton"));
    // A click starts a second run at once: loading is set and the button is disabled before any
    // reply.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(view.isLoading());
    QVERIFY(!button->isEnabled());
    view.generateNewCode(); // ignored while loading
    QVERIFY(generated.wait());
    // One request from showing and one from the click; the direct call made while loading adds
    // none. A new code makes the image differ from the first.
    QCOMPARE(pairRequests().size(), 2);
    QVERIFY(*view.qrImage() != first);
}

void TestQRCodeWindow::closingDropsTheImage()
{
    // No relay token is stored, so this runs as not signed in and still produces an image.
    QRCodeWindowView view(m_manager.get(), m_services->account);
    QSignalSpy generated(&view, &QRCodeWindowView::codeGenerated);
    view.show();
    QVERIFY(generated.wait());
    QVERIFY(view.qrImage());
    // Closing clears both the stored image and the label's pixmap.
    view.close();
    QVERIFY(!view.qrImage());
    QVERIFY(view.findChild<QLabel *>(QStringLiteral("qrImage"))->pixmap().isNull());

    // Shown again: a fresh run.
    view.show();
    // Showing again starts loading anew instead of reusing the old result.
    QVERIFY(view.isLoading());
    QVERIFY(generated.wait());
    QVERIFY(view.qrImage());
}

// The hint under the code wraps into lines of even length, with no word left alone on the last.
void TestQRCodeWindow::hintLeavesNoWordAlone()
{
    QRCodeWindowView view(m_manager.get(), m_services->account);
    auto *hint = view.findChild<QLabel *>(QStringLiteral("hintLabel"));
    QVERIFY(hint);
    QCOMPARE(hint->text(), QStringLiteral("Open Olvara Avatar or Phone → Settings → Scan QR Code"));
    // Wraps the hint with the label's own font and content width, which shows where a plain QLabel
    // word wrap would break it.
    QTextLayout layout(hint->text(), hint->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // Each line gets the label's content width; its text is cut out of the hint by start and
        // length and trimmed of the spaces at the break.
        line.setLineWidth(hint->contentsRect().width());
        lines << hint->text().mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // One line passes. Otherwise the last line must hold a space, meaning at least two words. On
    // failure the message shows the lines joined by " | ".
    QVERIFY2(lines.size() == 1 || lines.last().contains(QLatin1Char(' ')),
             qPrintable(lines.join(QStringLiteral(" | "))));
    // The label stays at most 260 wide, keeping the hint within that width.
    QVERIFY(hint->width() <= 260);
}

QTEST_MAIN(TestQRCodeWindow)
#include "tst_qrcodewindow.moc"
