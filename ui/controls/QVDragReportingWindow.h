#pragma once
// A window that tells whether the current click moved it (the draggable image windows), so that
// views inside can tell a click from a drag.
class QVDragReportingWindow {
public:
    virtual ~QVDragReportingWindow() = default;
    virtual bool mouseWasDragged() const = 0;
    virtual void setMouseWasDragged(bool dragged) = 0;
};
