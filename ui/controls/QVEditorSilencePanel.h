#pragma once
// The silence sheet: the level below which audio counts as silence (linear, full scale 1.0) and
// the shortest silence in seconds, each with a flag that enables its field. Owners read the two
// limits after the sheet ends with 1 (OK) and ignore them on 0 (Cancel); the panel keeps its
// values between sheets. Subclasses (the session editor's silence sheet) build their own window
// by answering another windowNibName() and overriding loadWindow(). Main thread only.
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QDialog;
class QDoubleSpinBox;
class QWidget;

class QVEditorSilencePanel : public QObject {
    Q_OBJECT
public:
    using DidEnd = std::function<void(QVEditorSilencePanel *panel, int returnCode)>;

    explicit QVEditorSilencePanel(QObject *parent = nullptr);
    ~QVEditorSilencePanel() override;

    virtual QString windowNibName() const { return QStringLiteral("QVEditorSilencePanel"); }
    // Sets the defaults and builds the window named by windowNibName(), so that the window
    // exists before the first sheet. Call once, after construction.
    void init();
    QDialog *window() const { return mWindow; }

    void setTitle(const QString &title);
    QString title() const;
    // A limit that is not a finite number is ignored: the last valid one stays.
    float silenceLimit() const { return mSilenceLimit; }
    void setSilenceLimit(float limit);
    double durationLimit() const { return mDurationLimit; }
    void setDurationLimit(double seconds);
    bool silenceEnabled() const { return mSilenceEnabled; }
    void setSilenceEnabled(bool enabled);
    bool durationEnabled() const { return mDurationEnabled; }
    void setDurationEnabled(bool enabled);

    // Shows the window as a sheet (window-modal) on parent; didEnd gets 1 or 0.
    virtual void beginSheetForWindow(QWidget *parent, DidEnd didEnd);
    // Both commit what is being typed first. The buttons call these, so a subclass's own
    // steps (stopping its meters) run on a click too.
    virtual void ok();
    virtual void cancel();

signals:
    // Key-value change: "silenceLimit", "durationLimit", "silenceEnabled", "durationEnabled".
    void changed(const QString &key);

protected:
    // The standard window: the two fields (objectNames "silenceLimitField", "durationLimitField")
    // and the buttons "okButton" and "cancelButton". Ownership passes to the panel.
    virtual QDialog *loadWindow(const QString &nibName);
    // Commits the field being edited into the panel.
    virtual void endEditing();
    void showValues();

private:
    void endSheet(int returnCode);

    float mSilenceLimit = 0.01f;
    double mDurationLimit = 1.0;
    bool mSilenceEnabled = false;
    bool mDurationEnabled = false;
    QPointer<QDialog> mWindow;
    QPointer<QDoubleSpinBox> mSilenceField;
    QPointer<QDoubleSpinBox> mDurationField;
    DidEnd mDidEnd;
};
