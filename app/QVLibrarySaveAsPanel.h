#pragma once
// The sheet that asks for the name and the library group of a finished recording. Main thread
// only.
#include <QDialog>
#include <QVariantMap>

#include <functional>
#include <optional>

class QComboBox;
class QLineEdit;

class QVLibrarySaveAsPanel : public QDialog {
    Q_OBJECT
public:
    explicit QVLibrarySaveAsPanel(QWidget *parent = nullptr);

    // The typed name (a path extension, if typed, is the caller's to drop). Save is offered only
    // for a name that can be a file name: not empty, no "/", not "." or "..".
    QString name() const;
    void setName(const QString &name);
    // The chosen group's entry; nothing for the library's root.
    std::optional<QVariantMap> location() const;

    // Refills the groups from the shared library and opens window-modally on window; didEnd gets
    // 1 (Save) or 0 (Cancel) once.
    void beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd);

    void accept() override { end(1); }
    void reject() override { end(0); }

private:
    void end(int code);
    void reloadGroups();

    QLineEdit *mNameField = nullptr;
    QComboBox *mLocationPopUp = nullptr;
    std::function<void(int)> mDidEnd;
};
