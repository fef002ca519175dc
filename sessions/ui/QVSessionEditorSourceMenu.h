#pragma once
// What a source pop-up offers, for the session sheet's two rows and for any other window's
// source pop-ups the sheet fills (the recorder window's): "None" when asked, the whole computer's
// audio, the running applications, a process chosen by its number and the input devices. Owned
// by the sheet, which answers the keyboard and the running applications; main thread only.
#include <QCoreApplication>
#include <QStringList>
#include <QVariantMap>

class QComboBox;
class QVSessionEditorController;

class QVSessionEditorSourceMenu {
    Q_DECLARE_TR_FUNCTIONS(QVSessionEditorSourceMenu)

public:
    explicit QVSessionEditorSourceMenu(QVSessionEditorController *editor) : mEditor(editor) {}

    // Our own products: never offered, never accepted as a source.
    static const QStringList &ownProducts();
    // The default input device's identifier; empty when there is none.
    static QString defaultInputUID();
    // The role of items that run an operation instead of naming a source: "other" (an
    // application chosen in the open panel) or "pid" (a process by its number).
    static constexpr int kActionRole = Qt::UserRole + 10;

    // Rebuilds the pop-up when what it would show has changed. disabledApp and disabledDevice (the
    // other row's choice) are shown but cannot be chosen; allowOtherApps adds "Other...", which
    // runs the sheet's open panel for the row.
    void update(QComboBox *popUp, const QVariantMap &selection, const QString &disabledApp,
                const QString &disabledDevice, bool allowOtherApps, bool showNone);

private:
    // The applications to list: the selected one, then what runs (every process while the Alt
    // key is down).
    QStringList applications(const QString &selectedApp, bool option, bool appRec) const;
    // Applications of which several processes run, each with its own (identifier -> process
    // numbers).
    QVariantMap separateProcesses() const;
    void addApplications(QComboBox *popUp, const QStringList &included, const QVariantMap &separate,
                         const QString &disabledApp, const QString &selectedApp, const QVariant &selectedPID,
                         bool allowOtherApps, bool option);
    // Answers whether the selected device was found.
    static bool addDevices(QComboBox *popUp, const QString &disabledDevice, const QString &selectedDeviceUID,
                           uint32_t selectedSourceID);

    QVSessionEditorController *mEditor;
};
