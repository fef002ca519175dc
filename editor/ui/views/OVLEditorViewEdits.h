#pragma once
// The editor view's edits of selection and markers: crop, delete and silence of the selection,
// deleting selected markers, inserting a marker and naming it in place, stepping from marker to
// marker. Owned by the view; main thread only.
#include "OVLAudioEditorView.h"

#include <QLineEdit>
#include <QPointer>

class OVLEditorViewEdits {
public:
    explicit OVLEditorViewEdits(OVLAudioEditorView &view) : v(view) {}

    void cropSelection();
    void deleteSelection();
    void silenceSelection();
    void deleteSelectedMarkers();
    void insertMarkAtCursorLocation();
    void openMarkerNameField(const std::shared_ptr<OVLAudioMarker> &marker);
    void closeMarkerNameField();
    void textDidChange();
    void textDidEndEditing();
    void selectNextMarker();
    void selectPrevMarker();
    void showLocation(int64_t relativeFrame);
    QLineEdit *markerNameField() const { return mFieldEditor; }

private:
    OVLAudioEditorView &v;
    QPointer<QLineEdit> mFieldEditor;
    std::unique_ptr<OVLMaxLengthFormatter> mTextFieldCellFormatter;
};
