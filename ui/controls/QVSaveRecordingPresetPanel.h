#pragma once
// Asks for the name and description of a format preset before it is saved: run as a sheet on a
// window, or modally when the caller's own window is itself a sheet. Main thread only.
#include <QDialog>
#include <QString>

#include <functional>

class QLineEdit;
class QPlainTextEdit;

class QVSaveRecordingPresetPanel : public QDialog {
    Q_OBJECT
public:
    explicit QVSaveRecordingPresetPanel(QWidget *parent = nullptr);

    // A null string until a name is set or typed.
    QString name() const { return mName; }
    void setName(const QString &name);
    // The empty string until a description is set or typed.
    QString description() const { return mDescription.isNull() ? QString(QLatin1String("")) : mDescription; }
    void setDescription(const QString &description);

    // 1 OK, 0 Cancel.
    int runModal();
    // A window-modal sheet on window; didEnd gets the panel and 1 (OK) or 0 (Cancel) once.
    void beginSheetModalForWindow(QWidget *window, std::function<void(QVSaveRecordingPresetPanel *, int)> didEnd);
    bool isSheet() const { return mIsSheet; }

    void okay();
    void cancel();
    // Return and Escape end the panel the same way.
    void accept() override { okay(); }
    void reject() override { cancel(); }

private:
    void end(int code);

    QString mName;
    QString mDescription;
    QLineEdit *mNameField = nullptr;
    QPlainTextEdit *mDescriptionField = nullptr;
    bool mIsSheet = false;
    std::function<void(QVSaveRecordingPresetPanel *, int)> mDidEnd;
};
