#pragma once
// Plain view base of the meters: takes the first click even while its window is inactive.
#include <QWidget>

class OVLView : public QWidget {
    Q_OBJECT
public:
    explicit OVLView(QWidget *parent = nullptr) : QWidget(parent) {}
    virtual bool acceptsFirstMouse() const { return true; }
};
