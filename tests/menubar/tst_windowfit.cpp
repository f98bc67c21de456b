// The windows the menu opens, on the screen they are shown on: their own size where there is room,
// and on a 1280x800 screen with large text (144 dpi, so 853x533 in their units) no larger than the
// screen's free area with room for a title bar.

#include "menubar/MenuBarController.h"

#include "bridge/BridgeManager.h"
#include "platform/Settings.h"
#include "support/SharedStores.h"
#include "support/bridge/WindowServices.h"
#include "wizard/SetupWizardView.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

class TestWindowFit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fitsTheScreen_data();
    void fitsTheScreen();
};

void TestWindowFit::fitsTheScreen_data()
{
    QTest::addColumn<QString>("menuItem");
    QTest::addColumn<QSize>("ownSize");
    // Each row names a menu title and the size its window asks for.
    QTest::addRow("setup wizard") << "Run Setup Wizard…" << QSize(520, 560);
    QTest::addRow("QR code") << "Show QR Code…" << QSize(320, 380);
    QTest::addRow("agent backends") << "Agent Backends…" << QSize(500, 400);
    QTest::addRow("inbound MCP") << "Inbound MCP…" << QSize(450, 350);
    QTest::addRow("relay account") << "Relay Account…" << QSize(400, 380);
    QTest::addRow("mobile model") << "Mobile Model…" << QSize(500, 520);
}

void TestWindowFit::fitsTheScreen()
{
    QFETCH(QString, menuItem);
    QFETCH(QSize, ownSize);
    SharedStores stores;
    // The bridge setting is off before the manager is built.
    stores.settings().setValue(QStringLiteral("bridgeEnabled"), false);
    BridgeManager bridge;
    WindowServices services(&bridge);
    // The factory builds the setup wizard with the same services and passes the completion
    // callback through.
    MenuBarController controller(&bridge, services.account, services.inbound,
                                 [&services](BridgeManager *manager, std::function<void()> onComplete) {
                                     return static_cast<QDialog *>(new SetupWizardView(
                                         manager, services.account, services.inbound, std::move(onComplete)));
                                 });
    bool opened = false;
    // The action runs for each item whose title matches and that has an action; opened shows at
    // least one matched.
    for (const MenuItemModel &item : controller.menuModel()) {
        if (item.title == menuItem && item.action) {
            item.action();
            opened = true;
        }
    }
    QVERIFY(opened);
    // The setup wizard is kept apart from the other settings windows, so whichever the action
    // opened is the one checked.
    QWidget *window = controller.setupWindow() ? controller.setupWindow() : controller.settingsWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const QSize free = window->screen()->availableGeometry().size();
    // The exact size is required only with 72 spare in height. On the 533-high screen the 560
    // wizard skips this and only has to fit.
    if (free.height() >= ownSize.height() + 72)
        QCOMPARE(window->size(), ownSize);
    // 16 across and 36 down are kept free for the frame and title bar.
    QVERIFY2(window->width() + 16 <= free.width() && window->height() + 36 <= free.height(),
             qPrintable(QStringLiteral("%1x%2 on %3x%4")
                            .arg(window->width())
                            .arg(window->height())
                            .arg(free.width())
                            .arg(free.height())));
    // The test closes and deletes the window itself before the next row.
    window->close();
    delete window;
}

QTEST_MAIN(TestWindowFit)
#include "tst_windowfit.moc"
