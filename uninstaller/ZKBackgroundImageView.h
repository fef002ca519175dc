#pragma once
// A page of the uninstaller's window: a plain view that draws its backdrop image at its origin.
#include <QImage>
#include <QWidget>

class ZKBackgroundImageView : public QWidget {
    Q_OBJECT
public:
    explicit ZKBackgroundImageView(QWidget *parent = nullptr);
    ZKBackgroundImageView(const QRect &frame, const QImage &image, QWidget *parent = nullptr);

    void setImage(const QImage &image);
    QImage image() const { return mBackground; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage mBackground;
};
