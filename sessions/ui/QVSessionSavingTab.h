#pragma once
// The session sheet's SAVING tab: the name question, the automatic save's place, name and
// suffix, the split options with their silence button, and the level meters the silence sheet is
// set against. The controls read and write the sheet's properties and follow its announced keys.
#include <QWidget>

#include <array>

class QVSessionEditorController;
class QVPrefsGraphMeter;
class QBoxLayout;
class QComboBox;
class QGroupBox;
class QPushButton;
class QSpinBox;

class QVSessionSavingTab : public QWidget {
    Q_OBJECT
public:
    QVSessionSavingTab(QVSessionEditorController *editor, QWidget *parent);

    // Everything the tab shows above its stretch: its height is the tab's height.
    QWidget *containerView() const { return mSavingContainerView; }
    QGroupBox *automaticSaveBox() const { return mAutomaticSaveBox; }
    QComboBox *saveLocationPopUp() const { return mSaveLocationPopUp; }
    // Where the silence sheet slides out.
    QWidget *splitOptionsDivider() const { return mSplitOptionsDivider; }
    QVPrefsGraphMeter *leftChannelLevel() const { return mLeftChannelLevel; }
    QVPrefsGraphMeter *rightChannelLevel() const { return mRightChannelLevel; }
    // The library and its groups, sorted, with the session's place selected.
    void updateSaveLocationPopUp();

private:
    void buildAutomaticSave(QBoxLayout *layout);
    void buildSplitOptions(QBoxLayout *layout);
    void buildMeters(QBoxLayout *layout);
    // The split controls re-read their keys when the sheet announces them.
    void followSplitKeys(QComboBox *splitPopUp, QPushButton *silence, const std::array<QSpinBox *, 3> &fields,
                         QSpinBox *count, QComboBox *unit);

    QVSessionEditorController *mEditor;
    QWidget *mSavingContainerView = nullptr;
    QGroupBox *mAutomaticSaveBox = nullptr;
    QComboBox *mSaveLocationPopUp = nullptr;
    QWidget *mSplitOptionsDivider = nullptr;
    QVPrefsGraphMeter *mLeftChannelLevel = nullptr;
    QVPrefsGraphMeter *mRightChannelLevel = nullptr;
};
