#pragma once
// The editor document's window: a QMainWindow whose controls carry their outlet names as object
// names. Closing it asks its document (which may prompt to save); the document builds and wires
// what is inside. Main thread only.
#include <QMainWindow>
#include <QPointer>
#include <QRectF>

#include <optional>

class QVAudioFileEditor;

class QVAudioFileEditorWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QVAudioFileEditorWindow(QVAudioFileEditor *document);
    QVAudioFileEditor *document() const { return mDocument; }

    // The stored frame form "{{x, y}, {w, h}}", in bottom-left screen coordinates (y counts up
    // from the bottom of the primary screen). Nothing for text that is not four finite numbers in
    // that shape, or for an empty size.
    static QString stringFromRect(const QRectF &rect);
    static std::optional<QRectF> rectFromString(const QString &text);
    // The window frame (title bar included) in those coordinates, and back.
    QRectF frameBL() const;
    void setFrameBL(const QRectF &frame);
    // The minimum size as a frame (title bar included).
    QSizeF minimumFrameSize();

    // Closes without asking the document (it is closing itself).
    void closeForDocument();

signals:
    void becameMain(bool main);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QSize frameMargins();
    void applyPendingFrame();

    std::optional<QRect> mPendingFrame; // a stored frame to apply again once the window is framed
    int mFrameWaits = 0;

    QPointer<QVAudioFileEditor> mDocument;
    bool mClosingForDocument = false;
};
