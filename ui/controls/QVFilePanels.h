#pragma once
// What every save and folder panel of ours shares: where one opens that has no earlier folder, and
// a detail list whose columns show whole. Main thread only.
#include <QString>

class QFileDialog;

namespace QVFilePanels {

// Music, else Documents, else the home folder: never the program's working folder.
QString defaultFolder();

// The given folder when it is one now, else defaultFolder().
QString folderOr(const QString &folder);

// The dialog's list in detail view; once the dialog is shown, its columns are made wide enough
// for their titles and this locale's dates, and the dialog wide enough to show them all.
void showDetailsWhole(QFileDialog *dialog);

// The fitting itself, for a dialog whose layout has run.
void fitColumns(QFileDialog *dialog);

} // namespace QVFilePanels
