// The SAVING tab: the controls write through the sheet, which announces what changed; each
// control re-reads its key when it is announced.
#include "QVSessionSavingTab.h"

#include "QVSessionEditorController.h"

#include "OVLLibrary.h"
#include "QVMeters.h"
#include "QVUtils.h"

#include "LocalizedString.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

// An image of another shape keeps its proportions inside the 16 by 16 square, so 32 by 16 becomes
// 16 by 8. A null image stays null through the scaling, and the entry then simply shows no
// picture.
QIcon smallIcon(const QString &imageName)
{
    const QImage image = QVUtils::imageNamed(imageName);
    return QIcon(QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

// A spin box whose cleared field reports nil instead of a number.
class NumberField : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    // Either callback may stay unset, since commit() tests it before the call. Only commit() calls
    // them, so setValue() and steps with the arrows report nothing until Return, Enter or the loss
    // of focus.
    std::function<void()> onNil;
    std::function<void(int)> onValue;

protected:
    // commit() has to run before the base class, which interprets the text on focus loss and puts
    // a number back into an empty field. Called afterwards, it would never see that the field had
    // been cleared. The same order holds for Return and Enter below.
    void focusOutEvent(QFocusEvent *event) override
    {
        commit();
        QSpinBox::focusOutEvent(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            commit();
        QSpinBox::keyPressEvent(event);
    }

private:
    void commit()
    {
        // cleanText() leaves out the unit suffix: "5 h" gives "5", and a cleared field that still
        // shows " h" counts as empty.
        if (cleanText().trimmed().isEmpty()) {
            if (onNil)
                onNil();
        } else if (onValue) {
            // Read from the text because, with keyboard tracking off, value() still holds the
            // number from before the typing. The callback runs even when the number is unchanged,
            // so tabbing through a field writes it again.
            onValue(valueFromText(cleanText()));
        }
    }
};

// The key "session" stands for all keys at once: a handler that sees it re-reads everything it
// shows.
bool isSession(const QString &key)
{
    return key == QLatin1String("session");
}

} // namespace

// The editor must not be null, because the build steps dereference and connect to it at once. The
// container has to exist before them as the parent of what they create, and their order is the
// order on screen. The save location menu stays empty until updateSaveLocationPopUp() runs.
QVSessionSavingTab::QVSessionSavingTab(QVSessionEditorController *editor, QWidget *parent)
    : QWidget(parent), mEditor(editor)
{
    auto *v = new QVBoxLayout(this);
    mSavingContainerView = new QWidget(this);
    mSavingContainerView->setObjectName(QStringLiteral("mSavingContainerView"));
    auto *sv = new QVBoxLayout(mSavingContainerView);
    sv->setContentsMargins(0, 0, 0, 0);
    sv->setSpacing(3);
    buildAutomaticSave(sv);
    buildSplitOptions(sv);
    buildMeters(sv);
    v->addWidget(mSavingContainerView);
    v->addStretch(1);
}

void QVSessionSavingTab::buildAutomaticSave(QBoxLayout *layout)
{
    auto *ask = new QCheckBox(tr("Ask for a name when the recording ends"), mSavingContainerView);
    ask->setObjectName(QStringLiteral("specifyFileName"));
    layout->addWidget(ask);
    mAutomaticSaveBox = new QGroupBox(tr("Save automatically"), mSavingContainerView);
    mAutomaticSaveBox->setObjectName(QStringLiteral("mAutomaticSaveBox"));
    auto *form = new QFormLayout(mAutomaticSaveBox);
    form->setVerticalSpacing(2);
    mSaveLocationPopUp = new QComboBox(mAutomaticSaveBox);
    mSaveLocationPopUp->setObjectName(QStringLiteral("mSaveLocationPopUp"));
    auto *prefix = new QLineEdit(mAutomaticSaveBox);
    prefix->setObjectName(QStringLiteral("prefix"));
    auto *suffix = new QComboBox(mAutomaticSaveBox);
    suffix->setObjectName(QStringLiteral("selectedSuffixIndex"));
    // The titles are read once, here. The position in this list is the index exchanged with the
    // editor in both directions.
    suffix->addItems(mEditor->availableSuffixTitles());
    form->addRow(tr("Save in:"), mSaveLocationPopUp);
    form->addRow(tr("Name:"), prefix);
    form->addRow(tr("Followed by:"), suffix);
    layout->addWidget(mAutomaticSaveBox);

    QVSessionEditorController *editor = mEditor;
    // toggled also fires when the program sets the box, which is why the handler below blocks
    // signals around setChecked(). With no current session the click changes nothing in the model.
    connect(ask, &QCheckBox::toggled, editor, [editor](bool on) {
        if (const QVSession::Ptr session = editor->currentSession())
            session->setSpecifyFileName(on);
    });
    // activated fires only for a choice by the user, so filling the menu or selecting an entry
    // from code does not write back to the session.
    connect(mSaveLocationPopUp, &QComboBox::activated, editor, &QVSessionEditorController::changeSaveLocation);
    connect(prefix, &QLineEdit::editingFinished, editor, [editor, prefix] {
        if (const QVSession::Ptr session = editor->currentSession())
            session->setPrefix(prefix->text());
    });
    connect(suffix, &QComboBox::activated, editor, [editor](int index) { editor->setSelectedSuffixIndex(index); });
    // The tab is the context object, so the connection ends with the tab, which owns the captured
    // controls through their parents.
    connect(editor, &QVSessionEditorController::valueChanged, this, [editor, ask, prefix, suffix](const QString &key) {
        const QVSession::Ptr session = editor->currentSession();
        if (!session)
            return;
        if (isSession(key)) {
            QSignalBlocker b(ask);
            ask->setChecked(session->specifyFileName());
            // No blocker is needed for the text: setText() does not emit editingFinished, the only
            // signal connected here.
            prefix->setText(session->prefix());
        }
        if (isSession(key) || key == QLatin1String("selectedSuffixIndex"))
            suffix->setCurrentIndex(editor->selectedSuffixIndex());
    });
}

void QVSessionSavingTab::buildSplitOptions(QBoxLayout *layout)
{
    mSplitOptionsDivider = new QFrame(mSavingContainerView);
    mSplitOptionsDivider->setObjectName(QStringLiteral("mSplitOptionsDivider"));
    // Hidden, it still marks where the silence sheet slides out.
    QSizePolicy keep = mSplitOptionsDivider->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    mSplitOptionsDivider->setSizePolicy(keep);
    static_cast<QFrame *>(mSplitOptionsDivider)->setFrameShape(QFrame::HLine);
    layout->addWidget(mSplitOptionsDivider);
    // Method and silence button, then duration, then size.
    auto *sg = new QFormLayout;
    sg->setVerticalSpacing(2);
    QWidget *split = mSavingContainerView;
    auto *splitPopUp = new QComboBox(split);
    splitPopUp->setObjectName(QStringLiteral("splitMethod"));
    // The position is the value: the index goes to setSplitMethod() unchanged and comes back
    // through setCurrentIndex(). Reordering or inserting entries would change the meaning of the
    // stored methods.
    splitPopUp->addItems({tr("Don't split"), tr("Split every"), tr("Split at size"), tr("Split at silence")});
    auto *silence = new QPushButton(tr("Silence..."), split);
    silence->setObjectName(QStringLiteral("splitSilence"));
    auto *methodRow = new QHBoxLayout;
    methodRow->addWidget(splitPopUp, 1);
    methodRow->addWidget(silence);
    sg->addRow(tr("Split:"), methodRow);
    auto *durationRow = new QHBoxLayout;
    std::array<NumberField *, 3> fields;
    // These object names are also the keys that the editor announces and that setNilValueForKey()
    // receives. Renaming one here alone would cut its field off from both.
    const char *names[3] = {"splitDurationHours", "splitDurationMinutes", "splitDurationSeconds"};
    const char *units[3] = {"h", "m", "s"};
    for (int i = 0; i < 3; ++i) {
        fields[i] = new NumberField(split);
        fields[i]->setObjectName(QString::fromLatin1(names[i]));
        // Minutes and seconds are not held below 60 here: 90 typed as minutes reaches the editor
        // as 90.
        fields[i]->setRange(0, 99999);
        fields[i]->setKeyboardTracking(false);
        fields[i]->setSuffix(QStringLiteral(" ") + tr(units[i]));
        durationRow->addWidget(fields[i]);
    }
    sg->addRow(tr("Duration:"), durationRow);
    auto *sizeRow = new QHBoxLayout;
    auto *count = new NumberField(split);
    // The upper bound is the one for kB: 4194303 times 1024 is 4294966272, just under the
    // 4294967296 at which 32 bits overflow.
    count->setObjectName(QStringLiteral("splitSizeCount"));
    // "bytes" is a 32-bit count: 4095 MB is the largest size that fits.
    count->setRange(0, 4194303);
    count->setKeyboardTracking(false);
    auto *unit = new QComboBox(split);
    unit->setObjectName(QStringLiteral("splitSizeUnit"));
    // Index 1, kB, is the true state of splitSizeUnit and index 0, MB, the false one; the write
    // and the read-back both depend on this order.
    unit->addItems({tr("MB"), tr("kB")});
    sizeRow->addWidget(count, 1);
    sizeRow->addWidget(unit);
    sg->addRow(tr("Size:"), sizeRow);
    layout->addLayout(sg);

    QVSessionEditorController *editor = mEditor;
    connect(splitPopUp, &QComboBox::activated, editor, [editor](int index) { editor->setSplitMethod(uint32_t(index)); });
    // Unlike the connections, these callbacks are not dropped when the editor is destroyed, so the
    // editor has to live as long as the fields can still commit.
    fields[0]->onValue = [editor](int value) { editor->setSplitDurationHours(uint32_t(value)); };
    fields[1]->onValue = [editor](int value) { editor->setSplitDurationMinutes(uint32_t(value)); };
    fields[2]->onValue = [editor](int value) { editor->setSplitDurationSeconds(uint32_t(value)); };
    // The key is copied into the callback, so clearing the minutes field, for example, reports
    // "splitDurationMinutes".
    for (NumberField *field : fields)
        field->onNil = [editor, key = field->objectName()] { editor->setNilValueForKey(key); };
    count->onValue = [editor](int value) { editor->setSplitSizeCount(uint32_t(value)); };
    count->onNil = [editor] { editor->setNilValueForKey(QStringLiteral("splitSizeCount")); };
    connect(unit, &QComboBox::activated, editor, [editor](int index) { editor->setSplitSizeUnit(index == 1); });
    connect(silence, &QPushButton::clicked, editor, &QVSessionEditorController::displaySilenceSheet);
    followSplitKeys(splitPopUp, silence, {fields[0], fields[1], fields[2]}, count, unit);
}

// The fields come in as plain spin boxes because NumberField is local to this source file. Values
// are read from the editor, not the session, and a change of method refreshes duration and size as
// well as the menu.
void QVSessionSavingTab::followSplitKeys(QComboBox *splitPopUp, QPushButton *silence,
                                         const std::array<QSpinBox *, 3> &fields, QSpinBox *count, QComboBox *unit)
{
    QVSessionEditorController *editor = mEditor;
    connect(editor, &QVSessionEditorController::valueChanged, this,
            [editor, splitPopUp, fields, count, unit, silence](const QString &key) {
                if (!editor->currentSession())
                    return;
                const bool all = isSession(key), method = key == QLatin1String("splitMethod");
                if (all || method) {
                    splitPopUp->setCurrentIndex(int(editor->splitMethod()));
                    // The silence button is usable only while splitting at silence is chosen; the
                    // duration and size controls keep their enabled state whatever the method.
                    silence->setEnabled(editor->splitMethod() == QVSession::SplitAtSilence);
                }
                const uint32_t values[3] = {editor->splitDurationHours(), editor->splitDurationMinutes(),
                                            editor->splitDurationSeconds()};
                for (int i = 0; i < 3; ++i) {
                    // The object name serves as the key here, so a change of the hours alone
                    // leaves text being typed into the minutes field untouched.
                    if (all || method || key == fields[i]->objectName()) {
                        QSignalBlocker b(fields[i]);
                        fields[i]->setValue(int(values[i]));
                    }
                }
                if (all || method || key == QLatin1String("splitSizeCount")) {
                    QSignalBlocker b(count);
                    // The limit is applied while the count is still unsigned. Converted first,
                    // 4294967295 would become -1 and show as 0; this way it shows as 4194303.
                    count->setValue(int(std::min<uint32_t>(editor->splitSizeCount(), uint32_t(count->maximum()))));
                }
                if (all || method || key == QLatin1String("splitSizeUnit"))
                    unit->setCurrentIndex(editor->splitSizeUnit() ? 1 : 0);
            });
}

// Both meters go into one row and share its width; the members are kept so that levels can be set
// later.
void QVSessionSavingTab::buildMeters(QBoxLayout *layout)
{
    auto *meters = new QHBoxLayout;
    mLeftChannelLevel = new QVPrefsGraphMeter(mSavingContainerView);
    mLeftChannelLevel->setObjectName(QStringLiteral("mLeftChannelLevel"));
    mRightChannelLevel = new QVPrefsGraphMeter(mSavingContainerView);
    mRightChannelLevel->setObjectName(QStringLiteral("mRightChannelLevel"));
    for (QVPrefsGraphMeter *m : {mLeftChannelLevel, mRightChannelLevel}) {
        m->setFixedHeight(6);
        meters->addWidget(m);
    }
    layout->addLayout(meters);
}

// Rebuilds the whole menu and selects the session's location. It is not tied to valueChanged here,
// so it has to be called again when the groups or the session's location change.
void QVSessionSavingTab::updateSaveLocationPopUp()
{
    // Clearing and refilling move the current index several times; the blocker keeps these steps
    // from being announced.
    QSignalBlocker block(mSaveLocationPopUp);
    mSaveLocationPopUp->clear();
    // Without a library the menu still gets its first entry, with default icon names and no
    // groups.
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const QVariantMap groups = library ? library->subGroupsInGroup(std::nullopt) : QVariantMap();
    const QIcon libraryIcon = smallIcon(library ? library->libraryIconName() : QStringLiteral("library"));
    const QIcon groupIcon = smallIcon(library ? library->groupIconName() : QStringLiteral("group"));
    mSaveLocationPopUp->addItem(libraryIcon, plat::localizedString(QStringLiteral("Library")));
    const QVSession::Ptr session = mEditor->currentSession();
    const OVLFileRef::Ptr current = session ? session->saveLocationFileRef() : nullptr;
    // Index 0 is the library itself. It stays selected when there is no session, no stored
    // location, or a location that matches none of the groups.
    int selected = 0;
    if (!groups.isEmpty()) {
        // The separator takes an index too: groups "b" and "A" give the library at 0, the
        // separator at 1, "A" at 2 and "b" at 3.
        mSaveLocationPopUp->insertSeparator(mSaveLocationPopUp->count());
        QStringList names = groups.keys();
        // Plain comparison: capitals first.
        std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.compare(b) < 0; });
        for (const QString &name : names) {
            // The file reference travels as the entry's data, so a choice can be identified
            // without its title. The library entry carries no data.
            const QVariant ref = groups.value(name).toMap().value(QStringLiteral("FileRef"));
            mSaveLocationPopUp->addItem(groupIcon, name, ref);
            // Locations are matched by reference, not by name. A group without a usable reference
            // yields null here and is listed but never preselected.
            const auto fileRef = ref.value<OVLFileRef::Ptr>();
            if (current && fileRef && fileRef->isEqualTo(current.get()))
                selected = mSaveLocationPopUp->count() - 1;
        }
    }
    mSaveLocationPopUp->setCurrentIndex(selected);
}
