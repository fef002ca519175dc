// Automatic start-up behind the preferences' check box: the wake program is checked before any
// rights are asked for, the administrator's grant goes through the privileged runner, and the
// scheduler agent is told each time. A fake runner stands in for pkexec.
#include "Defaults.h"
#include "DistributedNotificationCenter.h"
#include "PrivilegedRunner.h"
#include "QVIdentity.h"
#include "QVPreferencesController.h"
#include "QVSessionAppExtensions.h"
#include "TestSupport.h"
#include "ToolsMemory.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Setting the key through this store is enough to set off the controller's check, as the refusal
// test relies on, so the moment of each write matters.
plat::Defaults &defaults()
{
    return plat::Defaults::standard(kQVApplicationDefaultsDomain);
}

const QString kKey = QStringLiteral("QVSAutomaticStartup");

class AutomaticStartup : public ::testing::Test {
protected:
    // The refusal test also calls this by hand for each case, so every step must bear repeating
    // within one fixture. The two counters are not reset here.
    void SetUp() override
    {
        // Done once per process and before the first use of defaults() below, so that what is
        // looked up through XDG_CONFIG_HOME lands in the scratch folder.
        if (!qEnvironmentVariableIsSet("QV_AUTOSTART_TEST_CONFIG")) {
            qputenv("QV_AUTOSTART_TEST_CONFIG", "1");
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(plat::test::scratchDir() + "/config"));
        }
        defaults().remove(kKey);
        // A new number each time (libexec1, libexec2 and so on) keeps a folder or program spoiled
        // by one case away from the next.
        folder = plat::test::scratchDir() + "/libexec" + QString::number(++sCount);
        // The modes are set by hand here and on the program, so that the umask cannot change what
        // the check sees.
        ASSERT_TRUE(QDir().mkpath(folder));
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        tool = folder + "/wakeplot";
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 0\n");
        f.close();
        ::chmod(QFile::encodeName(tool).constData(), 0755);
        // Must match the text written above byte for byte. The length passed is 17, since a
        // QByteArray's size leaves out the terminating null.
        const QByteArray bytes = "#!/bin/sh\nexit 0\n";
        checksum = MemoryChecksum(bytes.constData(), uint32_t(bytes.size()));

        // In place before the controller is made, so that a request for rights meets the fake and
        // not pkexec.
        runner = std::make_shared<plat::FakePrivilegedRunner>();
        plat::PrivilegedRunner::setShared(runner);
        remake();

        const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
        if (!bus.isEmpty()) {
            listener = std::make_unique<plat::DistributedNotificationCenter>(bus);
            listener->addObserver("QVSPreferencesChanged", QString(),
                                  [this](const plat::DistributedNotification &) { ++agentTold; });
        }
    }
    // The controller goes before the key is removed, so that it cannot react to the removal.
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w))
                box->close();
        prefs.reset();
        plat::PrivilegedRunner::setShared(nullptr);
        defaults().remove(kKey);
    }

    void remake()
    {
        // The old controller is destroyed first. Assigning alone would build the new one while the
        // old still lived, and both could react to the same defaults.
        prefs.reset();
        prefs = std::make_unique<QVPreferencesController>();
        prefs->setWakeTool(tool, checksum);
        // A scratch path, so that no grant touches the system's own rules. The number changes only
        // in SetUp, so a second remake keeps the same path.
        prefs->setWakeGrantRulesPath(plat::test::scratchDir() + "/rules" + QString::number(sCount) + "/50-wake.rules");
        prefs->setBackgroundScheduler([this] { ++schedulingAsked; });
        prefs->readyPreferences();
    }

    // Clicks the box as a person would; the sheet opens when the tool passes.
    void turnOn() { prefs->automaticStartupCheckbox()->click(); }

    // A failed assertion leaves only this helper, and the calling test goes on.
    void answerSheet(const QString &button)
    {
        ASSERT_TRUE(plat::test::runUntil([&] { return prefs->automaticStartupSheet() && prefs->automaticStartupSheet()->isVisible(); }));
        QMessageBox *sheet = prefs->automaticStartupSheet();
        EXPECT_EQ(sheet->text(), "Enable Auto Start/Wake From Sleep");
        EXPECT_EQ(sheet->informativeText(), "Quavix Studio needs administrative access in order to enable this feature.");
        for (QAbstractButton *b : sheet->buttons())
            if (b->text() == button) {
                // Return at once: the click may end the sheet, and the loop must not go on over
                // its buttons.
                b->click();
                return;
            }
        FAIL() << "no button " << button.toStdString();
    }

    // Waits for the agent's notices to arrive over the bus. Tests of other processes may post
    // on the same bus, so more may come.
    void expectAgentTold(int count)
    {
        // The skip marks the test but returns only from this helper, so the caller's remaining
        // lines still run.
        if (!listener)
            GTEST_SKIP() << "no session bus";
        EXPECT_TRUE(plat::test::runUntil([&] { return agentTold >= count; }));
    }

    static inline int sCount = 0;
    QString folder, tool;
    uint32_t checksum = 0;
    std::shared_ptr<plat::FakePrivilegedRunner> runner;
    std::unique_ptr<QVPreferencesController> prefs;
    std::unique_ptr<plat::DistributedNotificationCenter> listener;
    int schedulingAsked = 0;
    int agentTold = 0;
};

TEST_F(AutomaticStartup, TheSheetsAnswerDecidesAndTheAgentIsToldEachTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the wake program must be root's";
    // Only "Enable" with a runner status of 0 leaves the feature on. A dismissed or failed request
    // turns it back off, and "Cancel" never reaches the runner.
    const struct {
        const char *button;
        int runnerStatus;
        bool on;
        int grantRequests;
    } cases[] = {
        {"Enable", 0, true, 1},
        {"Enable", plat::kPrivilegedDismissed, false, 1},
        {"Enable", 1, false, 1},
        {"Cancel", 0, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + std::to_string(c.runnerStatus));
        // With no controller alive, putting the default back to false sets nothing off. The remade
        // one then starts unchecked, so the click turns it on even after the case that ended on.
        prefs.reset();
        defaults().setValue(kKey, false);
        remake();
        // A new fake starts with no requests. It is set after the remake, so the controller has to
        // look up the shared runner when it needs it.
        runner = std::make_shared<plat::FakePrivilegedRunner>();
        runner->mStatus = c.runnerStatus;
        plat::PrivilegedRunner::setShared(runner);
        // The counters run on through the cases, so each case measures from here.
        const int askedBefore = schedulingAsked, toldBefore = agentTold;
        turnOn();
        answerSheet(c.button);
        // Nothing waits here, so the answer must be stored by the time the button's click returns.
        EXPECT_EQ(defaults().boolValue(kKey), c.on);
        EXPECT_EQ(prefs->automaticStartupCheckbox()->isChecked(), c.on);
        EXPECT_EQ(runner->requests().size(), c.grantRequests);
        EXPECT_EQ(schedulingAsked, askedBefore + 1);
        expectAgentTold(toldBefore + 1);
    }
}

TEST_F(AutomaticStartup, TheGrantIsAPolkitRuleForThisUserAddedOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the wake program must be root's";
    // The request is really carried out, so that the rules file itself can be examined.
    runner->mRunForReal = true;
    const QString rules = plat::test::scratchDir() + "/rules-real/50-wake.rules";
    prefs->setWakeGrantRulesPath(rules);
    QDir().mkpath(QFileInfo(rules).absolutePath());
    QFile other(rules);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // A rule already in the file shows that the grant is appended and does not replace it.
    other.write("// another user's rule\n");
    other.close();

    ASSERT_TRUE(prefs->ensureWakeGrant());
    // The second call still reaches the runner, hence two requests below, yet the file gains one
    // rule: the repeat is caught by what runs, not before it.
    ASSERT_TRUE(prefs->ensureWakeGrant());
    ASSERT_EQ(runner->requests().size(), 2);
    EXPECT_EQ(runner->requests()[0].program, "/bin/sh");
    QFile f(rules);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.startsWith("// another user's rule\n"));
    EXPECT_EQ(text.count("polkit.addRule("), 1) << text.toStdString();
    EXPECT_EQ(text.count("action.id == \"" QV_WAKE_ACTION_ID "\" && subject.user == \"root\""), 1);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(rules).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AutomaticStartup, AWakeProgramOthersCouldChangeIsRefusedWithTheAlert)
{
    const auto rootOnly = [&] { return ::geteuid() == 0; };
    const struct {
        const char *what;
        // The captures are by reference, so each step acts on the program and folder made by the
        // latest SetUp.
        std::function<void()> spoil;
        int64_t code;
    } cases[] = {
        {"others may write the program", [&] { ::chmod(QFile::encodeName(tool).constData(), 0757); }, -54},
        {"others may write its folder", [&] { ::chmod(QFile::encodeName(folder).constData(), 0777); }, -54},
        {"a group other than root's may write it",
         [&] {
             if (::chown(QFile::encodeName(tool).constData(), 0, 4242) == 0)
                 ::chmod(QFile::encodeName(tool).constData(), 0775);
         },
         -54},
        {"a user owns it", [&] { (void)::chown(QFile::encodeName(tool).constData(), 4242, 0); }, -54},
        {"it is a link", [&] {
             // The link's target keeps its good owner, mode and bytes, so only a check that does
             // not follow links can refuse it.
             QFile::rename(tool, tool + ".real");
             QFile::link(tool + ".real", tool);
         }, -54},
        {"its bytes differ", [&] {
             // Owner and mode stay right while the file grows from 17 to 27 bytes, so the checksum
             // alone is at fault.
             QFile f(tool);
             f.open(QIODevice::Append);
             f.write("# changed\n");
         }, -73},
        {"it is missing", [&] { QFile::remove(tool); }, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without root the program has the wrong owner from the start, which would hide the fault
        // under test. A missing file gives the same answer to anyone.
        if (!rootOnly() && c.code != ENOENT)
            continue;
        TearDown();
        SetUp();
        // Spoiled before the default is set, because that write is what starts the check.
        c.spoil();
        defaults().setValue(kKey, true);
        ASSERT_TRUE(plat::test::runUntil([&] { return prefs->wakeToolAlert() && prefs->wakeToolAlert()->isVisible(); }));
        EXPECT_EQ(prefs->wakeToolAlert()->text(), QStringLiteral("Unexpected error:  %1").arg(c.code));
        EXPECT_EQ(prefs->automaticStartupSheet(), nullptr);
        // Neither a sheet nor a request: the program has to pass before the user is asked for
        // anything.
        EXPECT_TRUE(runner->requests().isEmpty());
        // The default stays on so that the next launch checks again.
        EXPECT_TRUE(defaults().boolValue(kKey));
        EXPECT_FALSE(prefs->wakeGrantInPlace());
    }
}

TEST_F(AutomaticStartup, AtLaunchAMissingGrantBringsTheGeneralPaneWithTheSheet)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the wake program must be root's";
    // Stored on by an earlier run.
    defaults().setValue(kKey, true);
    remake();
    bool granted = true;
    // Set after the remake, which would have dropped it. The lambda reads the variable by
    // reference, so changing it below changes the answer for the same controller.
    prefs->setGrantCheck([&] { return granted; });

    prefs->didFinishLaunching();
    EXPECT_FALSE(prefs->window()->isVisible());
    EXPECT_EQ(prefs->automaticStartupSheet(), nullptr);

    granted = false;
    prefs->didFinishLaunching();
    EXPECT_TRUE(prefs->window()->isVisible());
    auto *tabs = prefs->window()->findChild<QTabWidget *>();
    ASSERT_TRUE(tabs);
    EXPECT_EQ(tabs->currentWidget()->objectName(), "GENERAL");
    answerSheet("Enable");
    EXPECT_TRUE(defaults().boolValue(kKey));
    EXPECT_EQ(runner->requests().size(), 1);
}

TEST_F(AutomaticStartup, TurningItOffTellsTheAgentAndLeavesTheGrant)
{
    defaults().setValue(kKey, true);
    // The remade controller takes the box's state from the stored value, so the click below turns
    // it off.
    remake();
    ASSERT_TRUE(prefs->automaticStartupCheckbox()->isChecked());
    prefs->automaticStartupCheckbox()->click();
    EXPECT_FALSE(defaults().boolValue(kKey));
    // Exactly one: neither storing the value nor remaking the controller may ask for scheduling,
    // only the click.
    EXPECT_EQ(schedulingAsked, 1);
    EXPECT_TRUE(runner->requests().isEmpty());
    expectAgentTold(1);
}

} // namespace
