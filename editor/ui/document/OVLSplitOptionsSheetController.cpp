/*
 * Runs a dialog that asks how to split an audio file (by size, duration or markers), under what
 * name and where to save it. Three option maps, indexed by method number, hold the values; the
 * fields are only a view of them. An edit goes through setOption, which stores it, redraws the
 * fields and schedules validateOptions for the next turn of the event loop, where the current
 * method's values are clamped. beginSheetForWindow shows the dialog and returns at once; endSheet
 * takes in text still being typed, clamps it, closes the dialog and hands the result code to the
 * stored callback.
 */
#include "OVLSplitOptionsSheetController.h"

#include "LocalizedString.h"
#include "OVLLibrary.h"
#include "QVUtils.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <optional>

namespace {

// Keys of the option maps. Maps given to setOptions must use the same spelling, as a missing key
// is read as a default and may then be filled in by validateOptions.
const QString kCount = QStringLiteral("count");
const QString kUnit = QStringLiteral("unit");
const QString kHours = QStringLiteral("hours");
const QString kMinutes = QStringLiteral("minutes");
const QString kSeconds = QStringLiteral("seconds");
const QString kSelectedOnly = QStringLiteral("selectedOnly");

QString localized(const char *text) { return plat::localizedString(QString::fromUtf8(text)); }

// A number typed in the C form or the user's own; nothing for text that is no number.
std::optional<double> typedNumber(const QString &text)
{
    // The C form is tried first, so on a German system "1,5" falls through to the second attempt
    // and gives 1.5, while "1.500" already succeeds here and gives 1.5, not 1500.
    bool ok = false;
    double v = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok)
        v = QLocale().toDouble(text.trimmed(), &ok);
    // Qt parses words such as "inf" and "nan" successfully, so they have to be rejected
    // separately; neither could be clamped or shown sensibly.
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Absent keys and values that don't convert both yield the fallback. Callers choose it to suit:
// validateOptions passes -1 for times so that a gap counts as out of range, showOptions passes 0.
double numberOr(const QVariantMap &options, const QString &key, double missing)
{
    const QVariant v = options.value(key);
    bool ok = false;
    const double d = v.toDouble(&ok);
    return v.isValid() && ok ? d : missing;
}

QIcon smallIcon(const QString &name)
{
    return QIcon(QPixmap::fromImage(QVUtils::imageNamed(name).scaled(16, 16, Qt::IgnoreAspectRatio,
                                                                      Qt::SmoothTransformation)));
}

} // namespace

// The options are stored before any widget exists, so showOptions returns early at that point; the
// fields get their first text when buildWindow ends with setSplitMethod.
OVLSplitOptionsSheetController::OVLSplitOptionsSheetController(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("OVLSplitOptionsSheet"));
    loadDefaultOptions();
    buildWindow();
    // The size field starts in the megabyte form; a first pass puts every field right.
    validateOptions();
}

OVLSplitOptionsSheetController::~OVLSplitOptionsSheetController() = default;

// One map per method, in method order: 5 with unit 0 (MB), then one minute, then splitting at all
// markers rather than just the selected ones.
QList<QVariantMap> OVLSplitOptionsSheetController::defaultOptions()
{
    return {{{kCount, 5}, {kUnit, 0}}, {{kHours, 0}, {kMinutes, 1}, {kSeconds, 0}}, {{kSelectedOnly, 0}}};
}

void OVLSplitOptionsSheetController::loadDefaultOptions() { setOptions(defaultOptions()); }

// Order matters: bindOptions connects widgets that the two build methods create, and
// setSplitMethod comes last because it checks a button, shows one pane and fills the fields.
void OVLSplitOptionsSheetController::buildWindow()
{
    setWindowTitle(localized("Split"));
    auto *top = new QVBoxLayout(this);
    // The window's height is set, not derived from its contents (250 or 155).
    top->setSizeConstraint(QLayout::SetNoConstraint);

    top->addWidget(buildMethodOptions());
    buildNameLocationAndButtons(top);
    bindOptions();

    resize(420, kHeightWithOptions);
    setSplitMethod(mSplitMethod);
}

// The method buttons and the options pane of each method.
QWidget *OVLSplitOptionsSheetController::buildMethodOptions()
{
    mSplitOptionsContainerView = new QWidget(this);
    mSplitOptionsContainerView->setObjectName(QStringLiteral("mSplitOptionsContainerView"));
    auto *container = new QVBoxLayout(mSplitOptionsContainerView);
    container->setContentsMargins(0, 0, 0, 0);
    auto *methods = new QHBoxLayout;
    mMethodButtons = new QButtonGroup(this);
    const char *names[] = {"Size", "Duration", "Markers"};
    const char *objectNames[] = {"splitOnSizeButton", "splitOnDurationButton", "splitAtMarkersButton"};
    // The loop index becomes the button id, and a click passes that id on as the method number, so
    // both name arrays must stay in the order of the method constants.
    for (int m = 0; m < 3; ++m) {
        auto *b = new QRadioButton(localized(names[m]), mSplitOptionsContainerView);
        b->setObjectName(QString::fromLatin1(objectNames[m]));
        mMethodButtons->addButton(b, m);
        methods->addWidget(b);
    }
    methods->addStretch();
    container->addLayout(methods);
    // idClicked reports user clicks only, so the setChecked call inside setSplitMethod doesn't
    // lead back here.
    connect(mMethodButtons, &QButtonGroup::idClicked, this, [this](int id) { setSplitMethod(uint32_t(id)); });

    mSizeOptionsView = new QWidget(mSplitOptionsContainerView);
    auto *size = new QHBoxLayout(mSizeOptionsView);
    size->setContentsMargins(0, 0, 0, 0);
    size->addWidget(new QLabel(localized("Largest file size:"), mSizeOptionsView));
    mSizeCountField = new QLineEdit(mSizeOptionsView);
    mSizeCountField->setObjectName(QStringLiteral("mSizeCountField"));
    size->addWidget(mSizeCountField);
    mSizeUnitPopUp = new QComboBox(mSizeOptionsView);
    mSizeUnitPopUp->setObjectName(QStringLiteral("mSizeUnitPopUp"));
    // The item index is what gets stored as the unit: 0 for MB, 1 for KB. Reordering the items
    // would change the meaning of stored options and of the limits in validateOptions.
    mSizeUnitPopUp->addItems({localized("MB"), localized("KB")});
    size->addWidget(mSizeUnitPopUp);
    container->addWidget(mSizeOptionsView);

    mDurationOptionsView = new QWidget(mSplitOptionsContainerView);
    auto *duration = new QHBoxLayout(mDurationOptionsView);
    duration->setContentsMargins(0, 0, 0, 0);
    duration->addWidget(new QLabel(localized("Length of each file:"), mDurationOptionsView));
    const auto timeField = [&](const char *objectName, const char *unit) {
        auto *f = new QLineEdit(mDurationOptionsView);
        f->setObjectName(QString::fromLatin1(objectName));
        f->setMaximumWidth(60);
        duration->addWidget(f);
        duration->addWidget(new QLabel(localized(unit), mDurationOptionsView));
        return f;
    };
    mDurationHourField = timeField("mDurationHourField", "h");
    mDurationMinuteField = timeField("mDurationMinuteField", "min");
    mDurationSecondField = timeField("mDurationSecondField", "s");
    container->addWidget(mDurationOptionsView);

    mMarkersOptionsView = new QWidget(mSplitOptionsContainerView);
    auto *markers = new QHBoxLayout(mMarkersOptionsView);
    markers->setContentsMargins(0, 0, 0, 0);
    mSelectedOnlyCheckBox = new QCheckBox(localized("Split at selected markers only"), mMarkersOptionsView);
    mSelectedOnlyCheckBox->setObjectName(QStringLiteral("mSelectedOnlyCheckBox"));
    markers->addWidget(mSelectedOnlyCheckBox);
    container->addWidget(mMarkersOptionsView);
    return mSplitOptionsContainerView;
}

void OVLSplitOptionsSheetController::buildNameLocationAndButtons(QVBoxLayout *top)
{
    auto *form = new QFormLayout;
    mFileNameField = new QLineEdit(this);
    mFileNameField->setObjectName(QStringLiteral("mFileNameField"));
    form->addRow(localized("File name:"), mFileNameField);
    mSaveLocationPopUp = new QComboBox(this);
    mSaveLocationPopUp->setObjectName(QStringLiteral("mSaveLocationPopUp"));
    mSaveLocationPopUp->setIconSize(QSize(16, 16));
    form->addRow(localized("Save in:"), mSaveLocationPopUp);
    top->addLayout(form);
    top->addStretch();

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *cancelButton = new QPushButton(localized("Cancel"), this);
    cancelButton->setObjectName(QStringLiteral("cancel"));
    auto *okButton = new QPushButton(localized("OK"), this);
    okButton->setObjectName(QStringLiteral("ok"));
    // Enter clicks this button unless another push button has the focus.
    okButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(okButton);
    top->addLayout(buttons);
    connect(okButton, &QPushButton::clicked, this, &OVLSplitOptionsSheetController::ok);
    connect(cancelButton, &QPushButton::clicked, this, &OVLSplitOptionsSheetController::cancel);
}

// Every edit lands in the option sets; the clamp follows (scheduled).
void OVLSplitOptionsSheetController::bindOptions()
{
    // The inner slot captures field, method and key by value because it outlives this call.
    // Clearing the modified flag marks the text as dealt with, so takeFieldValues won't read it a
    // second time.
    const auto bindNumber = [this](QLineEdit *field, uint32_t method, const QString &key) {
        connect(field, &QLineEdit::editingFinished, this, [this, field, method, key] {
            field->setModified(false);
            // Text that is no number keeps the stored value; the clamp shows it again.
            if (const auto v = typedNumber(field->text()))
                setOption(method, key, *v);
            else
                scheduleValidation();
        });
    };
    bindNumber(mSizeCountField, kSplitOnSize, kCount);
    bindNumber(mDurationHourField, kSplitOnDuration, kHours);
    bindNumber(mDurationMinuteField, kSplitOnDuration, kMinutes);
    bindNumber(mDurationSecondField, kSplitOnDuration, kSeconds);
    // activated fires for user choices only, so the setCurrentIndex in showOptions doesn't store
    // the unit again.
    connect(mSizeUnitPopUp, &QComboBox::activated, this,
            [this](int index) { setOption(kSplitOnSize, kUnit, index); });
    // toggled also fires for changes made by code, which is why showOptions blocks the box's
    // signals while it sets the state.
    connect(mSelectedOnlyCheckBox, &QCheckBox::toggled, this,
            [this](bool on) { setOption(kSplitAtMarkers, kSelectedOnly, on ? 1 : 0); });
    // textEdited ignores setText, so setName emits its change once and not twice.
    connect(mFileNameField, &QLineEdit::textEdited, this, [this](const QString &text) {
        mName = text;
        emit changed(QStringLiteral("name"));
    });
    connect(mSaveLocationPopUp, &QComboBox::activated, this, &OVLSplitOptionsSheetController::saveLocationChanged);
}

// Works before the window is built too, when it just records the method and notifies. An
// out-of-range number is ignored; that includes a negative button id, which the cast to unsigned
// turns into a very large value.
void OVLSplitOptionsSheetController::setSplitMethod(uint32_t method)
{
    if (method > kSplitAtMarkers)
        return;
    mSplitMethod = method;
    if (mMethodButtons) {
        if (QAbstractButton *b = mMethodButtons->button(int(method)))
            b->setChecked(true);
        mSizeOptionsView->setVisible(method == kSplitOnSize);
        mDurationOptionsView->setVisible(method == kSplitOnDuration);
        mMarkersOptionsView->setVisible(method == kSplitAtMarkers);
        showOptions();
    }
    // These keys all depend on the method, so observers of each one are told, even when the same
    // method is set again.
    for (const char *key : {"splitMethod", "sizeSelected", "durationSelected", "markersSelected", "selectedOptions"})
        emit changed(QString::fromLatin1(key));
    // The other method's set may hold values that were never clamped.
    scheduleValidation();
}

// Takes a list of indexes but uses just the first, since one method is active at a time; an empty
// list or a negative first index changes nothing.
void OVLSplitOptionsSheetController::setSelectedOptions(const QList<int> &indexes)
{
    if (!indexes.isEmpty() && indexes.first() >= 0)
        setSplitMethod(uint32_t(indexes.first()));
}

// Replaces whole maps by position. A list with one map replaces the size options and leaves the
// other two as they were; entries past the third are ignored.
void OVLSplitOptionsSheetController::setOptions(const QList<QVariantMap> &options)
{
    for (int m = 0; m < 3 && m < options.size(); ++m)
        mSplitOptions[size_t(m)] = options[m];
    showOptions();
    emit changed(QStringLiteral("options"));
    scheduleValidation();
}

// The raw value is stored and shown at once, and the clamp corrects it shortly after. Because
// showOptions rewrites every field, text still being typed in another field is lost here.
void OVLSplitOptionsSheetController::setOption(uint32_t method, const QString &key, const QVariant &value)
{
    if (method > kSplitAtMarkers)
        return;
    mSplitOptions[method].insert(key, value);
    showOptions();
    emit changed(QStringLiteral("options"));
    scheduleValidation();
}

void OVLSplitOptionsSheetController::scheduleValidation()
{
    // After the edit that caused it has finished: one pass for any number of changes.
    if (mValidationScheduled)
        return;
    // The flag folds a burst of edits into one pass. It is cleared before validateOptions runs, so
    // a change made from then on can schedule another. With this as the timer's context, a pending
    // pass is dropped if the dialog is destroyed.
    mValidationScheduled = true;
    QTimer::singleShot(0, this, [this] {
        mValidationScheduled = false;
        validateOptions();
    });
}

// Clamps the current method's map only; the others wait until their method is chosen, which is why
// setSplitMethod schedules a pass.
void OVLSplitOptionsSheetController::validateOptions()
{
    QVariantMap &o = mSplitOptions[mSplitMethod];
    switch (mSplitMethod) {
    case kSplitOnSize: {
        // The minimum depends on the unit: 1 for MB, 32 for KB. Switching the default 5 MB to KB
        // keeps the number 5, which is below 32 and so becomes 32 KB. A missing count reads as 0
        // and is raised as well.
        const float count = float(numberOr(o, kCount, 0));
        const int unit = o.value(kUnit).toInt();
        if (unit == 0 && count < 1.0f)
            o.insert(kCount, 1.0);
        else if (unit == 1 && count < 32.0f)
            o.insert(kCount, 32);
        break;
    }
    case kSplitOnDuration: {
        // The fallback of -1 makes a missing or unreadable part fail its range check below, so
        // that it is written back as 0.
        double hours = numberOr(o, kHours, -1), minutes = numberOr(o, kMinutes, -1),
               seconds = numberOr(o, kSeconds, -1);
        if (hours < 0)
            o.insert(kHours, hours = 0);
        // Excess isn't carried over: 75 minutes become 59, not 1 hour 15. The local variable is
        // corrected along with the map, so the total below uses the clamped value.
        if (minutes > 59 || minutes < 0)
            o.insert(kMinutes, minutes = std::clamp(minutes, 0.0, 59.0));
        if (seconds > 59 || seconds < 0)
            o.insert(kSeconds, seconds = std::clamp(seconds, 0.0, 59.0));
        // A piece must last at least one second. With 0 h, 0 min and 0.5 s the total is 0.5, so
        // the seconds become 1.
        if (hours * 3600 + minutes * 60 + seconds < 1.0)
            o.insert(kSeconds, 1);
        break;
    }
    default:
        break;
    }
    showOptions();
}

// Copies all three maps into the widgets, whichever method is active. setText also resets a
// field's modified flag, so afterwards takeFieldValues sees nothing left to take.
void OVLSplitOptionsSheetController::showOptions()
{
    if (!mSizeCountField)
        return;
    const QVariantMap &size = mSplitOptions[kSplitOnSize];
    const double count = numberOr(size, kCount, 0);
    const int unit = size.value(kUnit).toInt();
    // Megabytes in the float form, kilobytes as a whole number (truncated).
    mSizeCountField->setText(unit == 1 ? QString::number(qint64(std::trunc(count)))
                                       : QString::number(double(float(count)), 'g', 7));
    // A unit outside the list leaves the popup on its present item.
    if (unit >= 0 && unit < mSizeUnitPopUp->count())
        mSizeUnitPopUp->setCurrentIndex(unit);
    const QVariantMap &duration = mSplitOptions[kSplitOnDuration];
    const auto show = [&duration](QLineEdit *field, const QString &key) {
        field->setText(QString::number(numberOr(duration, key, 0), 'g', 10));
    };
    show(mDurationHourField, kHours);
    show(mDurationMinuteField, kMinutes);
    show(mDurationSecondField, kSeconds);
    // Without the block, setChecked would emit toggled and re-enter setOption, which calls this
    // method again.
    const QSignalBlocker block(mSelectedOnlyCheckBox);
    mSelectedOnlyCheckBox->setChecked(mSplitOptions[kSplitAtMarkers].value(kSelectedOnly).toBool());
}

void OVLSplitOptionsSheetController::setSplitOptionsAvailable(uint32_t mask)
{
    mSplitOptionsAvailable = mask;
    // The position is put back after the resize so that the top left corner stays in place while
    // the height changes.
    const QPoint origin = pos();
    resize(width(), mask ? kHeightWithOptions : kHeightWithoutOptions);
    move(origin);
    mSplitOptionsContainerView->setVisible(mask != 0);
    const uint32_t bits[] = {kSizeAvailable, kDurationAvailable, kMarkersAvailable};
    // Only the buttons are switched here. The current method and its checked button stay as they
    // are, even if that button becomes disabled.
    for (int m = 0; m < 3; ++m)
        if (QAbstractButton *b = mMethodButtons->button(m))
            b->setEnabled(mask & bits[m]);
    for (const char *key : {"splitOnSizeAvailable", "splitOnDurationAvailable", "splitOnMarkersAvailable"})
        emit changed(QString::fromLatin1(key));
}

void OVLSplitOptionsSheetController::setName(const QString &name)
{
    mName = name;
    mFileNameField->setText(name);
    emit changed(QStringLiteral("name"));
}

// Rebuilds the list from the library's present groups and selects the one equal to mSaveLocation,
// or the Library row when none matches.
void OVLSplitOptionsSheetController::updateSaveLocationPopUp()
{
    mSaveLocationPopUp->clear();
    OVLLibrary *library = OVLLibrary::sharedLibrary();
    const QVariantMap groups = library ? library->subGroupsInGroup(std::nullopt) : QVariantMap();
    const QIcon libraryIcon = smallIcon(library ? library->libraryIconName() : QStringLiteral("library"));
    const QIcon groupIcon = smallIcon(library ? library->groupIconName() : QStringLiteral("group"));
    mSaveLocationPopUp->addItem(libraryIcon, localized("Library"));
    int selected = 0;
    if (!groups.isEmpty())
        mSaveLocationPopUp->insertSeparator(mSaveLocationPopUp->count());
    // QVariantMap keeps its keys in ascending order.
    for (auto it = groups.begin(); it != groups.end(); ++it) {
        const auto ref = it.value().toMap().value(QStringLiteral("FileRef")).value<OVLFileRef::Ptr>();
        mSaveLocationPopUp->addItem(groupIcon, it.key(), QVariant::fromValue(ref));
        // The index is taken from the count because the separator occupies a row: with two groups,
        // Library is 0, the separator 1 and the groups 2 and 3.
        if (ref && mSaveLocation && mSaveLocation->isEqualTo(ref.get()))
            selected = mSaveLocationPopUp->count() - 1;
    }
    mSaveLocationPopUp->setCurrentIndex(selected);
}

void OVLSplitOptionsSheetController::saveLocationChanged(int index)
{
    // The Library row carries no data, so choosing it yields an empty reference, which here stands
    // for the library itself.
    mSaveLocation = mSaveLocationPopUp->itemData(index).value<OVLFileRef::Ptr>();
    updateSaveLocationPopUp();
}

// The callback is kept until endSheet runs it, and a second call before then replaces it. The list
// is refreshed on each showing since groups may have changed in between.
void OVLSplitOptionsSheetController::beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd)
{
    updateSaveLocationPopUp();
    mDidEnd = std::move(didEnd);
    if (window && parentWidget() != window) {
        // Reparenting recreates the window with new flags, so the size is saved and applied again.
        // Nothing is done when the dialog already belongs to that window or no window is given.
        const QSize size = this->size();
        setParent(window, windowFlags() | Qt::Sheet);
        resize(size);
    }
    setWindowModality(Qt::WindowModal);
    open();
}

// Values go straight into the map and not through setOption, whose redraw would overwrite the text
// of the fields still to be taken. Only modified fields of the current method count; unreadable
// text leaves the stored value in place.
void OVLSplitOptionsSheetController::takeFieldValues()
{
    // What is typed but not yet committed counts, as when a field ends editing.
    const auto take = [this](QLineEdit *field, uint32_t method, const QString &key) {
        if (method != mSplitMethod || !field->isModified())
            return;
        field->setModified(false);
        if (const auto v = typedNumber(field->text()))
            mSplitOptions[method].insert(key, *v);
    };
    take(mSizeCountField, kSplitOnSize, kCount);
    take(mDurationHourField, kSplitOnDuration, kHours);
    take(mDurationMinuteField, kSplitOnDuration, kMinutes);
    take(mDurationSecondField, kSplitOnDuration, kSeconds);
    mName = mFileNameField->text();
    // The document reads the options as soon as the sheet ends: no clamp may still be pending.
    validateOptions();
}

// The fields are read before done, whose signals may already lead listeners to the options. The
// callback is moved out before it is called, so it runs once and may itself open the sheet again
// with a new callback.
void OVLSplitOptionsSheetController::endSheet(int32_t code)
{
    mReturnCode = code;
    takeFieldValues();
    done(code);
    hide();
    if (auto didEnd = std::exchange(mDidEnd, nullptr))
        didEnd(code);
}

// The codes match QDialog::Accepted (1) and QDialog::Rejected (0), so done also emits the
// corresponding signal.
void OVLSplitOptionsSheetController::ok() { endSheet(1); }

// Cancelling takes in typed values too, so the options may differ afterwards; the code 0 is what
// tells the callback that the user declined.
void OVLSplitOptionsSheetController::cancel() { endSheet(0); }
