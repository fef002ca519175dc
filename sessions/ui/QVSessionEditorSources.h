#pragma once
// What the session sheet's SOURCE tab edits: the session's two sources as its pop-ups, the open
// panel and the process sheet choose them, the options controls' settings (gain, tuner), and the
// rows sized for what they show. Owned by the sheet, which forwards here; it reaches the sheet's
// session, recorder, tab and window through the sheet's public interface, and the sheet's
// overridable operations (updateSourcePopUps, runOpenPanel, validateMenuItem, updateGUI) through
// the sheet object. Main thread only.
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>

class QComboBox;
class QVPIDSelector;
class QVSessionEditorController;
class QWidget;

class QVSessionEditorSources {
public:
    explicit QVSessionEditorSources(QVSessionEditorController &editor) : d(editor) {}
    QVSessionEditorSources(const QVSessionEditorSources &) = delete;
    QVSessionEditorSources &operator=(const QVSessionEditorSources &) = delete;

    // The session's source at the index; empty when it has none there.
    QVariantMap sourceAt(int index) const;
    // The applications the desktop reports running (dictionaries of QVUtils' keys).
    static QVariantList runningApplications();
    void updatePopUps();
    void changeSource(QComboBox *popUp, int index);
    // Runs an open panel that stays open on a file the check refuses.
    void runOpenPanel(const QString &directory, std::function<bool(const QString &)> check,
                      std::function<void(const QString &, int)> done);
    bool panelIsValidFilename(const QString &path);
    void chooseOtherSourceApp(int index);
    void chooseOtherAppSheetDidEnd(const QString &path, int returnCode, const QString &context);
    void runPIDSelectionModalForWindow(QWidget *window, const QString &context);
    void pidSheetDidEnd(QVPIDSelector *sheet, int returnCode, const QString &context);
    void updateSourceTab(bool animate);
    void updateSourceHeight();
    void setOptionsVisible(bool visible, int index);
    void optionsControlChanged(int index);
    void showDeviceConfigurationApplication(int index);
    uint32_t sourceMode() const;
    // The sources the first pop-up offers that can be chosen.
    QVariantList sources() const;

private:
    // Puts the source at the index of the session's list (appended past its end) and makes a
    // new preview recorder when the list changed.
    void replaceSource(int index, const QVariantMap &source);

    QVSessionEditorController &d;
    QPointer<QVPIDSelector> mPIDSelector;
};
