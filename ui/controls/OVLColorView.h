#pragma once
// A view filled with one colour; without one it draws as a plain widget.
#include <QColor>
#include <QImage>
#include <QWidget>

class OVLColorView : public QWidget {
    Q_OBJECT
public:
    explicit OVLColorView(QWidget *parent = nullptr) : QWidget(parent) {}

    // Always redraws.
    virtual void setBackgroundColor(const QColor &color);
    virtual QColor backgroundColor() const { return mBackgroundColor; }
    void setImage(const QImage &) {}

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor mBackgroundColor;
};
