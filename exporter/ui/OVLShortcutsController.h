#pragma once
// The sheet that saves a panel's current settings as a new named shortcut: a summary of where
// it goes, a name that must be new, an always-replace option. Main thread.
#include "OVLExportDestination.h"
#include "OVLExportShortcut.h"
#include "OVLExporter.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

class OVLSummaryView;
class QCheckBox;
#include <QDialog>
class QLabel;
class QLineEdit;
class QPushButton;

class OVLShortcutsController : public QObject {
    Q_OBJECT
public:
    explicit OVLShortcutsController(QObject *parent = nullptr);
    ~OVLShortcutsController() override;

    // Shows the window-modal sheet on window for a shortcut made from a copy of exporter. The
    // destination argument is not used: the shortcut goes where its exporter goes.
    void addShortcutForExporter(const OVLExporter::Ptr &exporter, OVLExportDestination *destination, QWidget *window);
    void ok();
    void cancel();
    void nameTextDidChange();
    void sheetDidEnd(int returnCode);
    // The exporter's suggested name, or that name followed by " 1", " 2" ... when it is taken.
    QString _suggestedShortcutNameForExporter(const OVLExporter &exporter) const;

    QDialog *sheet() const { return mAddDialog; }
    OVLExportShortcut::Ptr shortcut() const { return mShortcut; }

private:
    void buildSheet(QWidget *window);

    QPointer<QDialog> mAddDialog;
    QPointer<QWidget> mSummary;
    QCheckBox *mAlwaysReplaceOption = nullptr;
    QLineEdit *mNameField = nullptr;
    QPushButton *mAddButton = nullptr;
    QLabel *mIcon = nullptr;
    OVLExportShortcut::Ptr mShortcut;
    QStringList mShortcutNames;
};
