#pragma once
// The preferences window: the session editor turned into a normal window (no OK or Cancel) that
// edits the default session live, with two panes of its own (General, Editor), a pane toolbar,
// and the application-wide settings: editor colours, scrub and fade durations, the play-through
// output device and the start/stop hot key. It is the editor views' source of editor colours.
// One per application; main thread only.
#include "QVEditorSettings.h"
#include "QVSessionEditorController.h"

#include <QMap>

class QKeySequenceEdit;
class QVPreferencesToolbarController;

class QVPreferencesController : public QVSessionEditorController, public QVEditorSettingsSource {
    Q_OBJECT
public:
    QVPreferencesController();
    ~QVPreferencesController() override;

    void showPreferences();
    // Loads and adapts the window without showing it.
    void readyPreferences();
    // An identifier that names no pane changes nothing.
    void selectPaneWithIdentifier(const QString &identifier);
    QVPreferencesToolbarController *toolbarController() const { return mToolbarController; }

    // The edited session, else the default session.
    QVSession::Ptr session() override;

    // ---- editor colours (colour name -> QColor; stored as "#AARRGGBB" strings)
    QVariantMap editorSettings() const override { return mEditorSettings; }
    int addObserver(const QString &keyPath, Observer observer) override;
    void removeObserver(int token) override;
    // Adds every entry of the argument; entries it does not name stay.
    void setEditorSettings(const QVariantMap &settings);
    // The default colours, stored at once.
    void resetColors();
    static QVariantMap defaultEditorColors();

    // ---- play-through output device
    QComboBox *playThroughDevicePopUp() const { return mPlayThroughDevicePopUp; }
    void updatePlayThroughDeviceMenu();
    void changePlayThroughDevice();

    // Stores the default session, the editor colours and the selected pane.
    void onQuit();

    // ---- overrides of the editor
    float sourceBaseHeight() const override { return 85.0f; }
    float tabViewWidth() const override { return 405.0f; }
    void tabViewDidSelect(QWidget *page) override;
    void formatDisclosed() override;
    void updateGUI() override;
    void windowWillClose() override;

signals:
    // One per changed colour key, before the observers hear of it.
    void editorColorChanged(const QString &key);

private:
    void adaptWindow();
    QWidget *loadGeneralView();
    QWidget *loadEditorView();
    void insertPane(QWidget *view, const QString &identifier, const QString &label);
    void setColor(const QString &key, const QColor &color);
    void storeEditorSettings();
    int toolbarHeight() const;

    QWidget *mEditorView = nullptr;
    QWidget *mGeneralView = nullptr;
    QComboBox *mScrubDurationPopUp = nullptr;
    QComboBox *mMinimumScrubDurationPopUp = nullptr;
    QComboBox *mPlayThroughDevicePopUp = nullptr;
    QKeySequenceEdit *mShortCutControl = nullptr;
    QVPreferencesToolbarController *mToolbarController = nullptr;
    QVariantMap mEditorSettings;
    struct Registration {
        QString keyPath;
        Observer observer;
    };
    QMap<int, Registration> mObservers;
    int mNextToken = 1;
};
