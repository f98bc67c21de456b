/*
 * Checks the about window's three labels. The version line joins the application version with a
 * build number read from the application's "buildNumber" property, for example "Version 1.4.2
 * (57)". An empty version falls back to 1.0.0, and a missing build falls back to 1.
 */
#include "menubar/AboutView.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

class TestAboutView : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void versionLine_data();
    void versionLine();
};

void TestAboutView::versionLine_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QVariant>("build");
    QTest::addColumn<QString>("expected");

    QTest::newRow("both set") << "1.4.2" << QVariant(QStringLiteral("57")) << "Version 1.4.2 (57)";
    QTest::newRow("neither set") << "" << QVariant() << "Version 1.0.0 (1)";
    // A build stored as an integer rather than as text is treated like a missing one, so only the
    // version part of the row is kept.
    QTest::newRow("build not a text") << "2.0" << QVariant(57) << "Version 2.0 (1)";
}

void TestAboutView::versionLine()
{
    QFETCH(QString, version);
    QFETCH(QVariant, build);
    QFETCH(QString, expected);

    QCoreApplication::setApplicationVersion(version);
    // Both values are set before the view is built, so whatever the view reads while building
    // already sees this row's data.
    qApp->setProperty("buildNumber", build);
    AboutView view;
    view.show();
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("versionLabel"))->text(), expected);
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("nameLabel"))->text(), QStringLiteral("Olvara Bridge"));
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("descriptionLabel"))->text(),
             QStringLiteral("Connects your AI companion apps to your local AI server."));
}

QTEST_MAIN(TestAboutView)
#include "tst_aboutview.moc"
