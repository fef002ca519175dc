#pragma once
// Title, informative text, icon and progress bar, shown as a sheet on a window or run as an
// application-modal panel while a long task runs. Main thread only.
#include <QDialog>
#include <QIcon>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

class QVProgressPanel : public QDialog {
    Q_OBJECT
public:
    // The code that `end` finishes a sheet or a modal run with.
    static constexpr int kStopped = -1000;

    explicit QVProgressPanel(QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const { return mTitle; }
    void setInformativeText(const QString &text);
    QString informativeText() const { return mInformativeText; }
    void setIcon(const QIcon &icon);
    QIcon icon() const { return mIcon; }
    // Fractions 0..1; outside values show as an empty or full bar.
    void setProgress(float progress);
    float progress() const { return mProgress; }
    void setIndeterminate(bool indeterminate);
    bool isIndeterminate() const { return mIndeterminate; }

    // Shows the panel as a window-modal sheet on `window`; didEnd gets the panel and the code.
    void beginSheetModalForWindow(QWidget *window, std::function<void(QVProgressPanel *, int)> didEnd);
    // Runs the panel application-modal and answers the code that ended it.
    int runModal();
    // Ends the sheet or the modal run, then closes the window.
    void end();

private:
    void showProgress();

    float mProgress = 0;
    QString mTitle;
    QString mInformativeText;
    QIcon mIcon;
    bool mShowCancelButton = false;
    bool mIndeterminate = false;

    QLabel *mIconLabel;
    QLabel *mTitleLabel;
    QLabel *mTextLabel;
    QProgressBar *mBar;
    QPushButton *mCancelButton;
    std::function<void(QVProgressPanel *, int)> mDidEnd;
};
