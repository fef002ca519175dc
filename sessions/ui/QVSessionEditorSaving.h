#pragma once
// What the session sheet's SAVING, FORMAT and PROCESSING tabs edit: the save location, the
// suffix and lead-time choices, the processors and the creator, the file size estimate, and the
// split, trim and silence options with the silence sheet. Owned by the sheet, which forwards here;
// it reaches the sheet's session, recorder, tabs and window through the sheet's public interface,
// and the sheet's overridable operations (updateGUI, runOpenPanel) through the sheet object.
// Main thread only.
#include <QRect>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <memory>

class OVLByteCountFormatter;
class QVSessionEditorController;
class QVSessionEditorMeters;
class QVSessionSilencePanel;
class QWidget;

class QVSessionEditorSaving {
public:
    QVSessionEditorSaving(QVSessionEditorController &editor, QVSessionEditorMeters &meters);
    ~QVSessionEditorSaving();
    QVSessionEditorSaving(const QVSessionEditorSaving &) = delete;
    QVSessionEditorSaving &operator=(const QVSessionEditorSaving &) = delete;

    // ---- FORMAT
    void formatDisclosed();
    void showFormatDetails();
    uint32_t estimatedFileSize() const;
    bool sizeIsExact() const;
    QString readableFileSize() const;
    static uint32_t estimatedFileSizeForSettings(const QVariantMap &settings);
    static bool sizeIsExactForSettings(const QVariantMap &settings);

    // ---- PROCESSING
    void updateProcessorPopUp(bool pre);
    void chooseProcessorApp(bool pre);
    void chooseOtherProcessorApp(const QString &context);
    void chooseOtherProcessor(const QString &context);
    void chooseProcessorSheetDidEnd(const QString &path, int returnCode, const QString &context);
    void updateCreatorMenu();
    void chooseCreator();

    // ---- save location, suffix and lead time
    void updateSaveLocationPopUp();
    void changeSaveLocation();
    // The automatic save's box: off while the session asks for a name or records.
    void updateAutomaticSaveBox();
    const QStringList &availableSuffixes() const { return mAvailableSuffixes; }
    const QStringList &availableSuffixTitles() const { return mAvailableSuffixTitles; }
    int selectedSuffixIndex() const;
    void setSelectedSuffixIndex(int index);
    const QStringList &availablePreProcessorTimeTitles() const { return mAvailablePreProcessorTimeTitles; }
    int selectedPreProcessorTimeIndex() const;
    void setSelectedPreProcessorTimeIndex(uint32_t index);

    // ---- split, trim and silence
    bool trimConfigureEnabled() const;
    uint32_t trimMethod() const;
    void setTrimMethod(uint32_t method);
    uint32_t splitMethod() const;
    void setSplitMethod(uint32_t method);
    uint32_t splitDurationHours() const;
    uint32_t splitDurationMinutes() const;
    uint32_t splitDurationSeconds() const;
    void setSplitDurationHours(uint32_t hours);
    void setSplitDurationMinutes(uint32_t minutes);
    void setSplitDurationSeconds(uint32_t seconds);
    void setSplitDurationHours(uint32_t hours, uint32_t minutes, uint32_t seconds);
    uint32_t splitSizeCount() const;
    bool splitSizeUnit() const;
    void setSplitSizeCount(uint32_t count);
    void setSplitSizeUnit(bool kilobytes);
    // A cleared number field: the split keys show their value again; any other key is ignored.
    void setNilValueForKey(const QString &key);
    QVSessionSilencePanel *silencePanel();
    void displaySilenceSheet();
    QRect windowWillPositionSheet(QWidget *sheet, const QRect &proposed) const;
    void silenceSheetDidEnd(int returnCode);
    // Hands the session's split and trim options to the preview recorder, then announces the
    // split keys once the current event has been handled.
    void updateSplitAndTrimOnRecorder();

private:
    void prepareSuffixBackings();
    void preparePreProcessorTimeBackings();
    void delayedOptionsUpdate();

    QVSessionEditorController &d;
    QVSessionEditorMeters &mMeters;
    QStringList mAvailableSuffixes;
    QStringList mAvailableSuffixTitles;
    QVariantList mAvailablePreProcessorTimes;
    QStringList mAvailablePreProcessorTimeTitles;
    std::unique_ptr<OVLByteCountFormatter> mByteCountFormatter;
    // Made on first use; a child of the sheet.
    QVSessionSilencePanel *mSilencePanel = nullptr;
};
