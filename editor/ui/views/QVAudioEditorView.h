#pragma once
// The application's editor view: its colour and highlight tables follow the user's editor colours
// while they change; the wheel zooms or scrolls and the magnify gesture zooms. Made by
// OVLAudioEditorView::create once installFactory() has run. Main thread only.
#include "OVLAudioEditorView.h"
#include "QVEditorSettings.h"

class QVAudioEditorView : public OVLAudioEditorView {
    Q_OBJECT
public:
    explicit QVAudioEditorView(QWidget *parent = nullptr);
    ~QVAudioEditorView() override;

    // Makes every later OVLAudioEditorView::create yield this class.
    static void installFactory();

    void loadColors() override;
    std::unique_ptr<QVOverlayCell> makeOverlayCell() const override;

    // The wheel's deltas in lines: a vertical (or tied) move zooms by 1/100 per line, a
    // horizontal one scrolls back by 1/100 per line.
    void scrollWheel(double dx, double dy);
    void magnifyWithDelta(double deltaZ);

protected:
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;

private:
    void registerOurObservers();
    void unregisterOurObservers();
    void observeValueForKeyPath(const QString &keyPath);

    // The source observed and the tokens of its nine observers.
    QVEditorSettingsSource *mObserved = nullptr;
    QList<int> mTokens;
};
