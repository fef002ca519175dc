#pragma once
// The sheet in which the user chooses how the editor document splits a recording: by size, by
// duration or at the markers, under which name and into which library group. It keeps one option
// set per method, clamps what is typed to usable values once the edit that caused it has
// finished, and hands the choice back through the did-end callback; the document performs the
// split. One per document, kept between splits.
//
// Main thread only.
#include "OVLFileRef.h"

#include <QDialog>
#include <QList>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <functional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QVBoxLayout;

class OVLSplitOptionsSheetController : public QDialog {
    Q_OBJECT
public:
    enum : uint32_t { kSplitOnSize = 0, kSplitOnDuration = 1, kSplitAtMarkers = 2 };
    // Bits of the available methods.
    enum : uint32_t { kSizeAvailable = 1, kDurationAvailable = 2, kMarkersAvailable = 4 };
    // Heights of the window with and without any method to show.
    static constexpr int kHeightWithOptions = 250;
    static constexpr int kHeightWithoutOptions = 155;

    explicit OVLSplitOptionsSheetController(QWidget *parent = nullptr);
    ~OVLSplitOptionsSheetController() override;

    // {"count": 5, "unit": 0}, {"hours": 0, "minutes": 1, "seconds": 0}, {"selectedOnly": 0}.
    static QList<QVariantMap> defaultOptions();
    void loadDefaultOptions();

    uint32_t splitMethod() const { return mSplitMethod; }
    // Values past the last method are ignored.
    void setSplitMethod(uint32_t method);
    bool sizeSelected() const { return mSplitMethod == kSplitOnSize; }
    bool durationSelected() const { return mSplitMethod == kSplitOnDuration; }
    bool markersSelected() const { return mSplitMethod == kSplitAtMarkers; }

    // The option set of the current method.
    QVariantMap splitOptions() const { return mSplitOptions[mSplitMethod]; }
    QList<QVariantMap> options() const { return {mSplitOptions.begin(), mSplitOptions.end()}; }
    // Missing sets keep theirs; a change schedules the clamp.
    void setOptions(const QList<QVariantMap> &options);
    // One value of a method's set, as a bound control writes it; schedules the clamp.
    void setOption(uint32_t method, const QString &key, const QVariant &value);
    // The array controller's selection: the method alone; setting it makes its first index the method.
    QList<int> selectedOptions() const { return {int(mSplitMethod)}; }
    void setSelectedOptions(const QList<int> &indexes);

    uint32_t splitOptionsAvailable() const { return mSplitOptionsAvailable; }
    // Resizes the window to 250 (or, with no method, 155) keeping its origin and width.
    void setSplitOptionsAvailable(uint32_t mask);
    bool splitOnSizeAvailable() const { return mSplitOptionsAvailable & kSizeAvailable; }
    bool splitOnDurationAvailable() const { return mSplitOptionsAvailable & kDurationAvailable; }
    bool splitOnMarkersAvailable() const { return mSplitOptionsAvailable & kMarkersAvailable; }
    bool splitOptionsHidden() const { return mSplitOptionsAvailable == 0; }

    QString name() const { return mName; }
    void setName(const QString &name);
    // The group folder for the pieces; null means the library's top folder.
    OVLFileRef::Ptr saveLocation() const { return mSaveLocation; }
    void setSaveLocation(const OVLFileRef::Ptr &location) { mSaveLocation = location; }

    // Clamps the current method's options and shows the clamped values.
    void validateOptions();

    // Fills the save-location pop-up, then opens window-modally on window; didEnd gets the
    // return code once.
    void beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd);
    // OK (1) or Cancel (0): end editing, end the sheet with the code, hide.
    void ok();
    void cancel();
    void accept() override { ok(); }
    void reject() override { cancel(); }
    int32_t returnCode() const { return mReturnCode; }
    void resetReturnCode() { mReturnCode = 0; }

    // The pop-up's item at index becomes the save location (none for "Library").
    void saveLocationChanged(int index);
    void updateSaveLocationPopUp();

signals:
    // A key-value change: "splitMethod" with its dependants ("sizeSelected", "durationSelected",
    // "markersSelected", "selectedOptions"), "splitOnSizeAvailable", "splitOnDurationAvailable",
    // "splitOnMarkersAvailable", "options", "name".
    void changed(const QString &key);

private:
    void buildWindow();
    // Steps of buildWindow.
    QWidget *buildMethodOptions();
    void buildNameLocationAndButtons(QVBoxLayout *top);
    void bindOptions();
    void scheduleValidation();
    // The current method's fields from its options (the size field in its unit's form).
    void showOptions();
    void takeFieldValues();
    void endSheet(int32_t code);

    uint32_t mSplitMethod = kSplitOnSize;
    std::array<QVariantMap, 3> mSplitOptions;
    uint32_t mSplitOptionsAvailable = kSizeAvailable | kDurationAvailable | kMarkersAvailable;
    QString mName;
    OVLFileRef::Ptr mSaveLocation;
    int32_t mReturnCode = 0;
    bool mValidationScheduled = false;
    std::function<void(int)> mDidEnd;

    QButtonGroup *mMethodButtons = nullptr;
    QComboBox *mSaveLocationPopUp = nullptr;
    QLineEdit *mSizeCountField = nullptr;
    QComboBox *mSizeUnitPopUp = nullptr;
    QLineEdit *mDurationHourField = nullptr;
    QLineEdit *mDurationMinuteField = nullptr;
    QLineEdit *mDurationSecondField = nullptr;
    QCheckBox *mSelectedOnlyCheckBox = nullptr;
    QLineEdit *mFileNameField = nullptr;
    QWidget *mSplitOptionsContainerView = nullptr;
    QWidget *mSizeOptionsView = nullptr;
    QWidget *mDurationOptionsView = nullptr;
    QWidget *mMarkersOptionsView = nullptr;
};
