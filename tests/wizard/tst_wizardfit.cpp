// The wizard on the screen it is shown on, step by step. Run on a roomy screen it keeps its own size
// and nothing scrolls; run on a 1280x800 screen with large text (144 dpi, so 853x533 in the wizard's
// units) it is no larger than the screen's free area and its page scrolls instead of squeezing, and
// the control a view opens with the focus on is scrolled into sight.

#include "WizardFixture.h"

#include "core/KeychainManager.h"
#include "detection/FrameworkDetector.h"
#include "detection/ProviderDetectionService.h"
#include "platform/StoredNames.h"
#include "wizard/AgentConfigStep.h"
#include "wizard/SetupWizardView.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

class TestWizardFit : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fitsTheScreen_data();
    void fitsTheScreen();
};

void TestWizardFit::initTestCase()
{
    WizardFixture::detectNothing();
}

void TestWizardFit::fitsTheScreen_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("paired");
    for (int step = 0; step < SetupWizardView::stepCount; ++step)
        QTest::addRow("step %d", step) << step << false;
    // "Bridge Paired!", with Continue at the bottom.
    QTest::addRow("step 2, paired") << 2 << true;
}

void TestWizardFit::fitsTheScreen()
{
    QFETCH(int, step);
    QFETCH(bool, paired);
    WizardFixture fixture;
    if (paired)
        KeychainManager::shared().save(SecretName::bridgeToken, QStringLiteral("bridge-token"));
    SetupWizardView wizard(nullptr, fixture.services().account, fixture.services().inbound, [] {});
    wizard.providerDetection()->setFallbackOllamaHost(QStringLiteral("http://127.0.0.1:1"));
    wizard.show();
    QApplication::setActiveWindow(&wizard);
    QVERIFY(QTest::qWaitForWindowActive(&wizard));
    wizard.setStep(step);
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));

    const QSize free = wizard.screen()->availableGeometry().size();
    // A title bar and borders still have to fit around it.
    QVERIFY2(wizard.width() + 16 <= free.width() && wizard.height() + 36 <= free.height(),
             qPrintable(QStringLiteral("%1x%2 on %3x%4")
                            .arg(wizard.width())
                            .arg(wizard.height())
                            .arg(free.width())
                            .arg(free.height())));

    auto *area = wizard.findChild<QScrollArea *>(QStringLiteral("wizardScroll"));
    QVERIFY(area);
    QWidget *page = area->widget();
    const bool roomy = free.height() >= 800;
    if (roomy) {
        QCOMPARE(wizard.size(), QSize(520, 560));
        QVERIFY(!area->verticalScrollBar()->isVisible());
        QVERIFY(!area->horizontalScrollBar()->isVisible());
    } else {
        QCOMPARE(wizard.width(), 520);
    }
    // Nothing squeezed: whatever does not fit is reached by scrolling.
    QTRY_VERIFY(page->height() >= page->minimumSizeHint().height());
    // The control with the focus is whole within the page's visible part (a step may rebuild its
    // controls as its work ends: asked afresh each time).
    const auto focusInSight = [&wizard, area] {
        const QWidget *focus = wizard.focusWidget();
        return focus && area->viewport()->rect().contains(
                            QRect(focus->mapTo(area->viewport(), QPoint(0, 0)), focus->size()));
    };
    QTRY_VERIFY2(focusInSight(), "the focus is out of sight");
    for (QPushButton *button : page->findChildren<QPushButton *>()) {
        if (!button->isVisibleTo(page) || button->window() != &wizard)
            continue;
        QVERIFY2(button->height() >= button->minimumSizeHint().height(), qPrintable(button->text()));
        area->ensureWidgetVisible(button);
        QVERIFY2(!button->visibleRegion().isEmpty(), qPrintable(button->text()));
    }
}

QTEST_MAIN(TestWizardFit)
#include "tst_wizardfit.moc"
