#pragma once
// Borderless panels and windows painted from artwork, the bases of the recorder window and its
// glare. Main thread only.
#include <QImage>
#include <QWidget>

// A frameless tool panel showing one view; a press and drag anywhere on it moves it.
class OVLImagePanel : public QWidget {
    Q_OBJECT
public:
    explicit OVLImagePanel(QWidget *parent = nullptr);

    // A panel holding `view` (reparented, owned by the panel) with its top-left corner at the
    // screen point `where`.
    static OVLImagePanel *imageWindowWithView(QWidget *view, const QPoint &where);

    bool isFloatingPanel() const { return mFloatingPanel; }
    void setFloatingPanel(bool floating) { mFloatingPanel = floating; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPoint mGrabOffset;
    bool mFloatingPanel = false;
};

// A frameless window that shows one image at its own size.
class OVLImageWindow : public QWidget {
    Q_OBJECT
public:
    explicit OVLImageWindow(QWidget *parent = nullptr);

    virtual void setWindowDefaults();
    void setImage(const QImage &image);
    QImage image() const { return mImage; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage mImage;
};

// A view that draws one image, optionally scaled to fit, aligned within its bounds.
class OVLLightweightImageView : public QWidget {
    Q_OBJECT
public:
    explicit OVLLightweightImageView(QWidget *parent = nullptr) : QWidget(parent) {}
    void setImage(const QImage &image);
    QImage image() const { return mImage; }
    void setImageAlignment(Qt::Alignment alignment);
    void setScalesToFit(bool scales);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage mImage;
    Qt::Alignment mAlignment = Qt::AlignCenter;
    bool mScalesToFit = false;
};
