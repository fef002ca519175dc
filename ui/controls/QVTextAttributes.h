#pragma once
// Text attributes of a control's title: font and foreground colour (invalid: the palette's).
#include <QColor>
#include <QFont>

struct QVTextAttributes {
    QFont font;
    QColor foregroundColor;
};
