/*
 * Builds two near-identical boxes, for the file opened before and the file opened after recording,
 * and a menu for the application that opens the result. A choice travels from the control to the
 * editor or its session; the way back is the editor's valueChanged signal, whose key tells each
 * control whether to read its value again. The application pop-ups are not filled here at
 * construction: updateProcessorPopUp and updateCreatorMenu do that from the session they are
 * given, and can be called again whenever it changes.
 */
#include "QVSessionProcessingTab.h"

#include "QVSessionEditorController.h"

#include "OVLFileRef.h"
#include "QVUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

const QString kFinder = QStringLiteral("com.apple.finder");

} // namespace

QVSessionProcessingTab::QVSessionProcessingTab(QVSessionEditorController *editor, QWidget *parent)
    : QWidget(parent), mEditor(editor)
{
    auto *v = new QVBoxLayout(this);
    buildProcessor(v, true);
    buildProcessor(v, false);
    auto *openWith = new QFormLayout;
    mCreatorMenu = new QComboBox(this);
    mCreatorMenu->setObjectName(QStringLiteral("mCreatorMenu"));
    openWith->addRow(tr("Open the recording with:"), mCreatorMenu);
    v->addLayout(openWith);
    v->addStretch(1);
    connect(mCreatorMenu, &QComboBox::activated, editor, &QVSessionEditorController::chooseCreator);
}

// Builds one box for either side; pre picks the titles, object names, member and editor slots, and
// adds the lead time and quit rows that only the first box has.
void QVSessionProcessingTab::buildProcessor(QBoxLayout *layout, bool pre)
{
    auto *box = new QGroupBox(pre ? tr("Before recording") : tr("After recording"), this);
    auto *form = new QFormLayout(box);
    auto *file = new QLabel(box);
    file->setObjectName(pre ? QStringLiteral("preProcessor") : QStringLiteral("postProcessor"));
    auto *choose = new QPushButton(tr("Choose..."), box);
    choose->setObjectName(pre ? QStringLiteral("chooseOtherPreProcessor") : QStringLiteral("chooseOtherPostProcessor"));
    auto *line = new QHBoxLayout;
    line->addWidget(file, 1);
    line->addWidget(choose);
    form->addRow(tr("Open:"), line);
    // A reference to the member itself, so that the assignment on the next line fills the right
    // one of the two; a plain pointer copy would leave the member null for processorAppPopUp.
    QComboBox *&popUp = pre ? mPreprocessorAppPopUp : mPostprocessorAppPopUp;
    popUp = new QComboBox(box);
    popUp->setObjectName(pre ? QStringLiteral("mPreprocessorAppPopUp") : QStringLiteral("mPostprocessorAppPopUp"));
    form->addRow(tr("With:"), popUp);
    if (pre)
        buildPreProcessorOptions(box);
    QVSessionEditorController *editor = mEditor;
    connect(choose, &QPushButton::clicked, editor, [editor, pre] {
        editor->chooseOtherProcessor(pre ? QStringLiteral("preProcessor") : QStringLiteral("postProcessor"));
    });
    connect(popUp, &QComboBox::activated, editor,
            pre ? &QVSessionEditorController::choosePreProcessorApp : &QVSessionEditorController::choosePostProcessorApp);
    // The name is read from the session when the signal comes, not captured here, so the label
    // follows a change of session. Without a session it keeps its last text.
    connect(editor, &QVSessionEditorController::valueChanged, file, [editor, file, pre](const QString &key) {
        const QVSession::Ptr session = editor->currentSession();
        if (session && (key == QLatin1String("session") || key == QLatin1String("processors")))
            file->setText(pre ? session->preProcessor() : session->postProcessor());
    });
    layout->addWidget(box);
}

void QVSessionProcessingTab::buildPreProcessorOptions(QWidget *box)
{
    // The cast is unchecked: it relies on buildProcessor having given the box a QFormLayout before
    // calling this.
    auto *form = static_cast<QFormLayout *>(box->layout());
    auto *lead = new QComboBox(box);
    lead->setObjectName(QStringLiteral("selectedPreProcessorTimeIndex"));
    lead->addItems(mEditor->availablePreProcessorTimeTitles());
    form->addRow(tr("Lead time:"), lead);
    auto *quit = new QCheckBox(tr("Quit it when the recording stops"), box);
    quit->setObjectName(QStringLiteral("quitPreProcessorOnStop"));
    form->addRow(quit);
    QVSessionEditorController *editor = mEditor;
    // activated is sent for the user's choice only, so the setCurrentIndex below does not come
    // back here as a new choice and needs no signal blocker.
    connect(lead, &QComboBox::activated, editor,
            [editor](int index) { editor->setSelectedPreProcessorTimeIndex(uint32_t(index)); });
    connect(editor, &QVSessionEditorController::valueChanged, lead, [editor, lead](const QString &key) {
        if (key == QLatin1String("session") || key == QLatin1String("selectedPreProcessorTimeIndex"))
            lead->setCurrentIndex(editor->selectedPreProcessorTimeIndex());
    });
    // toggled, unlike activated above, is also sent when code changes the box, which is why the
    // update below blocks the signals while it shows the session's value.
    connect(quit, &QCheckBox::toggled, editor, [editor](bool on) {
        if (const QVSession::Ptr session = editor->currentSession())
            session->setQuitPreProcessorOnStop(on);
    });
    connect(editor, &QVSessionEditorController::valueChanged, quit, [editor, quit](const QString &key) {
        const QVSession::Ptr session = editor->currentSession();
        if (session && key == QLatin1String("session")) {
            // Showing the session's value is no choice of the user's.
            const QSignalBlocker block(quit);
            quit->setChecked(session->quitPreProcessorOnStop());
        }
    });
}

void QVSessionProcessingTab::updateProcessorPopUp(bool pre, const QVSession &session)
{
    QComboBox *popUp = processorAppPopUp(pre);
    const QString app = pre ? session.preProcessorApp() : session.postProcessorApp();
    const QString file = pre ? session.preProcessor() : session.postProcessor();
    // The list grows in a fixed order. With the chosen application A and a file that B opens by
    // default, it offers the file manager, A and B; if A is also the file's default, the contains
    // test below keeps it from being added a second time.
    QStringList included{kFinder};
    if (!app.isEmpty())
        included.append(app);
    if (!file.isEmpty()) {
        const QString defaultApp = QVUtils::defaultAppIDForFile(file);
        // Either reference may be null, for instance when the file has no default application, so
        // both are tested before they are compared.
        const OVLFileRef::Ptr appRef = OVLFileRef::fileRefWithPath(QVUtils::defaultAppPathForFile(file));
        const OVLFileRef::Ptr fileRef = OVLFileRef::fileRefWithPath(file);
        // A file that is itself the application does not offer itself again.
        const bool same = appRef && fileRef && appRef->isEqualTo(fileRef.get());
        if (!defaultApp.isEmpty() && !same && !included.contains(defaultApp))
            included.append(defaultApp);
    }
    // Emptying and refilling a combo box changes its current index; blocked, these steps are not
    // reported as changes.
    QSignalBlocker block(popUp);
    popUp->clear();
    // Tells the editor which setting an application picked through "other" belongs to;
    // chooseOtherProcessorApp serves both processors and the creator menu.
    const QString context = pre ? QStringLiteral("preProcessorApp") : QStringLiteral("postProcessorApp");
    QVUtils::updateApplicationPopUp(popUp, included, {}, {}, app,
                                    [editor = mEditor, context] { editor->chooseOtherProcessorApp(context); });
}

void QVSessionProcessingTab::updateCreatorMenu(const QVSession &session)
{
    QStringList included{kFinder, QStringLiteral("com.apple.quicktimeplayer"), QStringLiteral("com.apple.iTunes")};
    if (!session.openWithApp().isEmpty())
        included.append(session.openWithApp());
    // Blocked for the same reason as in updateProcessorPopUp: the refill is no choice.
    QSignalBlocker block(mCreatorMenu);
    mCreatorMenu->clear();
    QVUtils::updateApplicationPopUp(mCreatorMenu, included, {}, {}, session.openWithApp(),
                                    [editor = mEditor] { editor->chooseOtherProcessorApp(QStringLiteral("creatorApp")); });
}
