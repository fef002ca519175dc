#pragma once
// The editor document's window controls as its window builder sets them: the window, the editor
// view and what lies around it. Owned by the document and handed by reference to the
// collaborators that work its window; the widgets belong to the window or the contents container.
// Main thread only.
#include <QPointer>

class OVLAudioEditorView;
class OVLAudioSettingsView;
class OVLLightweightImageView;
class OVLMirroredSlider;
class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVAudioEditorOverView;
class QVAudioFileEditorWindow;
class QVCustomSlider;
class QVFormatDescriptionTextField;
class QVFormatPresetsController;
class QVLCDReadoutView;
class QVLineMeter;
class QWidget;
class ZKShapedButton;

struct QVEditorDocumentOutlets {
    QPointer<QVAudioFileEditorWindow> window;
    // The contents: the overview strip, the editor view and its normalisation sliders.
    QPointer<QWidget> fileEditorViewContainer;
    QPointer<OVLAudioEditorView> editorView;
    QPointer<QVAudioEditorOverView> overView;
    QPointer<OVLMirroredSlider> leftNormalizeSlider, rightNormalizeSlider;
    // The header: transport, readout, meters, zoom and the loading indicator.
    QPointer<QWidget> headerView;
    QPointer<QAbstractButton> playButton;
    QPointer<ZKShapedButton> loopButton, scrubButton;
    QPointer<QVLCDReadoutView> readoutView;
    QPointer<QLabel> durationTextField;
    QPointer<QWidget> lcdBackgroundView, lcdGlareView;
    QPointer<QVLineMeter> leftMeter, rightMeter;
    QPointer<QWidget> zoomGroup;
    QPointer<QVCustomSlider> zoomSlider;
    QPointer<QWidget> loadingContainerView;
    QPointer<QProgressBar> loadingIndicator;
    // The tab row with the format description and size.
    QPointer<QWidget> popupContainerView;
    QPointer<QButtonGroup> tabRadioButtons;
    QPointer<QWidget> infoView;
    QPointer<QVFormatDescriptionTextField> fileFormatTextField;
    // The drawer: the container of the contents and the panes sliding over it.
    QPointer<QWidget> adjustableView, containerView;
    QPointer<OVLLightweightImageView> formatSettingsView, tagSettingsView;
    QPointer<OVLAudioSettingsView> audioSettingsView;
    QPointer<QComboBox> presetsPopUp, formatAccessoryPresetPopup;
    QPointer<QVFormatPresetsController> formatPresetsController;
    QPointer<QComboBox> genrePopUpButton;
    QPointer<QPushButton> trickyButton;
};
