#pragma once
// The session sheet's PROCESSING tab: the file opened before recording (with its application,
// lead time and whether it quits at the stop), the file opened after, and the application that
// opens the recording. Choices go to the sheet, which writes them into its session.
#include "QVSession.h"

#include <QWidget>

class QVSessionEditorController;
class QBoxLayout;
class QComboBox;

class QVSessionProcessingTab : public QWidget {
    Q_OBJECT
public:
    QVSessionProcessingTab(QVSessionEditorController *editor, QWidget *parent);

    // The application pop-up of the file opened before (pre) or after recording.
    QComboBox *processorAppPopUp(bool pre) const { return pre ? mPreprocessorAppPopUp : mPostprocessorAppPopUp; }
    QComboBox *creatorMenu() const { return mCreatorMenu; }
    // The file manager, the chosen application and the file's own application, the chosen one
    // selected.
    void updateProcessorPopUp(bool pre, const QVSession &session);
    // The file manager, the players and the chosen application, the chosen one selected.
    void updateCreatorMenu(const QVSession &session);

private:
    void buildProcessor(QBoxLayout *layout, bool pre);
    // The lead time and quit box of the file opened before recording.
    void buildPreProcessorOptions(QWidget *box);

    QVSessionEditorController *mEditor;
    QComboBox *mPreprocessorAppPopUp = nullptr;
    QComboBox *mPostprocessorAppPopUp = nullptr;
    QComboBox *mCreatorMenu = nullptr;
};
