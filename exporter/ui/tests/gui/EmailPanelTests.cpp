// The e-mail panel driven by keys as a user would (completion from a stand-in address book),
// the address transformer and the e-mail exporter's summary view.
#include "OVLEmailAddressTransformer.h"
#include "OVLEmailExporter.h"
#include "OVLEmailPanelController.h"
#include "OVLExporterProxy.h"
#include "OVLSummaryView.h"

#include "TestHome.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The panel test queues an act with whenModal, then calls runModalWithFiles, which blocks until
// that act sends or cancels, and checks the exporter it returns. One panel object serves three
// such runs in a row: new files, a preset exporter and a cancel. The transformer and the summary
// view are checked by direct calls, with no modal window. gHome is initialised at namespace scope,
// so its call is made before the tests run.
const QString gHome = plat::test::useHomeOfItsOwn();

// Must be called before the blocking run: the timer then fires inside the modal window's own event
// loop, checks every 5 ms for a visible modal and acts once on the first it finds. The act is
// copied into the connection, but what it captures by reference has to live until the run returns.
void whenModal(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        // Stopped before acting, because an act that waits with runUntil lets events through and a
        // running timer would start it a second time. Deletion is deferred since this code is
        // running from the timer's own signal.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

} // namespace

TEST(EmailAddressTransformer, SplitsAtCommasSpacesAndLineBreaksAndJoinsWithComma)
{
    struct Case {
        const char *text;
        QStringList addresses;
    } cases[] = {
        {"a@x.org,b@x.org  c@x.org\nd@x.org", {"a@x.org", "b@x.org", "c@x.org", "d@x.org"}},
        {" , \r\n,,", {}},
        {"", {}},
        {"one@x.org", {"one@x.org"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(OVLEmailAddressTransformer::reverseTransformedValue(QString::fromLatin1(c.text)), c.addresses) << c.text;
    EXPECT_TRUE(OVLEmailAddressTransformer::reverseTransformedValue(QString()).isEmpty());
    // The joined form, comma and space, splits back into the same list, which lets the panel's
    // recipients field be read again after editing.
    EXPECT_EQ(OVLEmailAddressTransformer::transformedValue({"a@x.org", "b@x.org", "c@x.org"}),
              QStringLiteral("a@x.org, b@x.org, c@x.org"));
    EXPECT_EQ(OVLEmailAddressTransformer::transformedValue({}), QStringLiteral(""));
}

TEST(EmailPanel, ReturnWithTheListShownAddsTheCompletedAddressAndSendReturnsTheMessage)
{
    OVLRegisterEmailDestination();
    OVLEmailPanelController panel;
    QStringList searched;
    // Only text starting with "an" has candidates; anything else returns none, which is what hides
    // the list further on.
    panel.setAddressSearch([&](const QString &text) {
        searched.append(text);
        return text.startsWith(QLatin1String("an")) ? QStringList{"ann@example.org", "andy@example.org"} : QStringList{};
    });
    OVLExporter::Ptr result;
    // An ASSERT in the lambda leaves only the lambda, so this flag, set after the last of them,
    // tells the test that the act got that far.
    bool checked = false;
    whenModal([&](QWidget *w) {
        EXPECT_EQ(w, panel.exportPanel());
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Move File via Email..."));
        EXPECT_EQ(panel.sendButton()->text(), QStringLiteral("Move"));
        QLineEdit *entry = panel.newRecipientField();
        entry->setFocus();
        ASSERT_TRUE(plat::test::runUntil([&] { return entry->hasFocus(); }));
        QTest::keyClicks(entry, QStringLiteral("an"));
        EXPECT_EQ(searched.last(), QStringLiteral("an"));
        EXPECT_TRUE(panel.addressesPopUp()->isVisible());
        QTest::keyClick(entry, Qt::Key_Up); // nothing selected yet: stays so
        EXPECT_EQ(panel.addressesPopUp()->currentRow(), -1);
        QTest::keyClick(entry, Qt::Key_Down);
        QTest::keyClick(entry, Qt::Key_Down);
        QTest::keyClick(entry, Qt::Key_Down); // past the last row: stays on it
        QTest::keyClick(entry, Qt::Key_Up);
        EXPECT_EQ(panel.addressesPopUp()->currentRow(), 0);
        QTest::keyClick(entry, Qt::Key_Return);
        ASSERT_TRUE(plat::test::runUntil([&] { return entry->text().isEmpty(); }));
        EXPECT_FALSE(panel.addressesPopUp()->isVisible());
        EXPECT_TRUE(w->isVisible()) << "Return in the entry does not send";

        QTest::keyClicks(entry, QStringLiteral("zed@example.org"));
        EXPECT_FALSE(panel.addressesPopUp()->isVisible()) << "no candidates: hidden";
        // With no list shown, Return adds the text as typed.
        QTest::keyClick(entry, Qt::Key_Return);
        ASSERT_TRUE(plat::test::runUntil([&] { return entry->text().isEmpty(); }));
        EXPECT_EQ(panel.recipientsField()->text(), QStringLiteral("ann@example.org, zed@example.org"));

        QTest::keyClicks(panel.subjectField(), QStringLiteral("Takes"));
        panel.bodyView()->setFocus();
        QTest::keyClicks(panel.bodyView(), QStringLiteral("hello"));
        checked = true;
        QDir().mkpath(QStringLiteral(QV_SCREENSHOT_DIR));
        w->grab().save(QStringLiteral(QV_SCREENSHOT_DIR "/email-panel.png"));
        panel.sendButton()->click();
    });
    // The final true makes this a move: it gives the title and button their "Move" and comes back
    // as deletesOriginalFiles.
    result = panel.runModalWithFiles({QStringLiteral("/tmp/one.aiff")}, 1000, true);
    ASSERT_TRUE(checked);
    auto email = std::dynamic_pointer_cast<OVLEmailExporter>(result);
    ASSERT_TRUE(email);
    EXPECT_EQ(email->recipients(), (QStringList{"ann@example.org", "zed@example.org"}));
    EXPECT_EQ(email->subject(), QStringLiteral("Takes"));
    EXPECT_EQ(email->body(), QStringLiteral("hello"));
    EXPECT_TRUE(email->deletesOriginalFiles());

    // Edited recipients are read back through the transformer; Cancel answers nothing.
    whenModal([&](QWidget *) {
        EXPECT_EQ(panel.recipientsField()->text(), QStringLiteral("a@x.org, b@x.org"));
        EXPECT_EQ(panel.sendButton()->text(), QStringLiteral("Send"));
        // Selecting everything makes the typed text replace the preset's addresses; the space
        // alone then separates the two new ones.
        panel.recipientsField()->selectAll();
        QTest::keyClicks(panel.recipientsField(), QStringLiteral("c@x.org d@x.org"));
        panel.sendButton()->click();
    });
    auto preset = OVLExporter::make<OVLEmailExporter>();
    preset->setRecipients({"a@x.org", "b@x.org"});
    auto edited = std::dynamic_pointer_cast<OVLEmailExporter>(panel.runModalWithFiles({}, 0, preset));
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->recipients(), (QStringList{"c@x.org", "d@x.org"}));
    EXPECT_EQ(preset->recipients(), (QStringList{"a@x.org", "b@x.org"})) << "the panel edits a copy";
    // Each whenModal acts once, so every run needs its own; cancelling makes the run return a null
    // exporter.
    whenModal([&](QWidget *) { panel.cancel(); });
    EXPECT_FALSE(panel.runModalWithFiles({}, 0, preset));
}

TEST(EmailPanel, TheExportersSummaryViewShowsSubjectAndRecipients)
{
    OVLInstallSummaryViewFactory();
    auto e = OVLExporter::make<OVLEmailExporter>();
    e->setSubject(QStringLiteral("Takes"));
    e->setRecipients({"a@x.org", "b@x.org"});
    // The test owns the returned view and deletes it through this pointer; the cast below only
    // borrows it and checks which type the factory made.
    std::unique_ptr<QObject> view(e->summaryView());
    auto *email = qobject_cast<OVLEmailSummaryView *>(view.get());
    ASSERT_NE(email, nullptr);
    email->resize(600, 40);
    EXPECT_TRUE(email->summaryText().contains(QStringLiteral("Takes")));
    EXPECT_TRUE(email->summaryText().contains(QStringLiteral("a@x.org")));
}
