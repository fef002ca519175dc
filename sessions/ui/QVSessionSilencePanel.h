#pragma once
// The session editor's silence sheet: the editor silence sheet with live level meters whose
// low-level mark shows where silence begins. The editor's meter timer feeds the meters. Main
// thread only; call init() once after construction.
#include "QVEditorSilencePanel.h"

class QVPrefsGraphMeter;

class QVSessionSilencePanel : public QVEditorSilencePanel {
    Q_OBJECT
public:
    explicit QVSessionSilencePanel(QObject *parent = nullptr);

    QString windowNibName() const override { return QStringLiteral("QVSessionSilencePanel"); }
    // Starts the meters, then shows the sheet.
    void beginSheetForWindow(QWidget *parent, DidEnd didEnd) override;
    // Commit what is typed, stop the meters, then end the sheet (1 or 0).
    void ok() override;
    void cancel() override;
    void startAnimation();
    void stopAnimation();
    void setLeftVolume(float left, float right);
    void setLeftPeak(float left, float right);
    QVPrefsGraphMeter *leftMeter() const { return mLeftVolumeMeter; }
    QVPrefsGraphMeter *rightMeter() const { return mRightVolumeMeter; }

protected:
    QDialog *loadWindow(const QString &nibName) override;

private:
    QVPrefsGraphMeter *mLeftVolumeMeter = nullptr;
    QVPrefsGraphMeter *mRightVolumeMeter = nullptr;
};
