#pragma once
// The small progress sheet of a long export or import: a message, a progress bar, the rate and
// the time remaining. The library import and the editor's exports show it. The controller owns
// its window (made on the first showing, on the window it is shown for).
//
// Main thread only.
#include "OVLFormatters.h"
#include "OVLLibrary.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QDialog;
class QLabel;
class QProgressBar;

class QVExportProgressController : public QObject, public OVLLibrary::ExportProgressSheet {
    Q_OBJECT
public:
    explicit QVExportProgressController(QObject *parent = nullptr);
    ~QVExportProgressController() override;

    // -1 (or what is no time: negative, not finite) is unknown and shows nothing.
    double timeRemaining() const { return mTimeRemaining; }
    void setTimeRemaining(double seconds) override;
    // Real-time multiples; what is no number shows nothing.
    float rate() const { return mRate; }
    void setRate(float rate) override;
    // 0...1; values outside are held to it, and what is no number counts as 0.
    float progress() const { return mProgress; }
    void setProgress(float progress) override;
    QString message() const { return mMessage; }
    void setMessage(const QString &message) override;

    // Progress 0, then the sheet on window (a window of its own without one); didEnd gets 1
    // (dismiss) or 0 (Cancel) once.
    void beginSheetForWindow(QObject *window, std::function<void(int)> didEnd) override;
    void dismiss() override;
    void cancel();

    // The window while it exists (tests look at it).
    QDialog *window() const { return mWindow; }
    // The texts as shown.
    QString rateText() const;
    QString timeRemainingText() const;

private:
    void loadWindow(QWidget *parent);
    void updateWindow();
    void end(int code);

    float mProgress = 0.0f;
    float mRate = 0.0f;
    double mTimeRemaining = -1.0;
    QString mMessage;
    OVLDurationFormatter mTimeRemainingFormatter;
    QPointer<QDialog> mWindow;
    QLabel *mMessageField = nullptr;
    QProgressBar *mProgressBar = nullptr;
    QLabel *mRateField = nullptr;
    QLabel *mTimeRemainingField = nullptr;
    std::function<void(int)> mDidEnd;
};
