#pragma once
// The panel that asks for a track name and a library location (the library itself or one of its
// top-level groups) when a recording or an edited track is to be saved under a name the user
// gives. It warns before the name takes the place of a track of that location and refuses the
// name of a track open in an editor; the caller reads name(), location() and path() afterwards
// and does the saving itself. It runs as a window-modal sheet or application-modally.
//
// Main thread only.
#include "OVLFileRef.h"
#include "OVLLibrary.h"

#include <QDialog>
#include <QPointer>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLineEdit;
class QPushButton;

class QVLibrarySaveAsPanel : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool hasName READ hasName NOTIFY hasNameChanged)
public:
    enum { kCancel = 0, kOK = 1 };

    // library: where locations and tracks are looked up; null means the shared one.
    explicit QVLibrarySaveAsPanel(QWidget *parent = nullptr, OVLLibrary *library = nullptr);
    ~QVLibrarySaveAsPanel() override;

    // The name is not empty.
    bool hasName() const;
    // A name can be a track's file name: not empty, not "." or "..", no "/" and no control
    // characters. OK is offered only for such a name.
    static bool isUsableName(const QString &name);

    void cancel();
    // Checks the name against the location's tracks (asking before a replace), then ends with 1.
    void okay();
    void accept() override { okay(); }
    void reject() override { cancel(); }

    // Rebuilds the locations, empties the name and opens window-modally on window; didEnd gets 1
    // or 0 once.
    void beginSheetForWindow(QWidget *window, std::function<void(int)> didEnd);
    // The same application-modally; answers the end code.
    int runModal();
    void updateSaveLocationPopUp();

    // Leading and trailing spaces are not part of the name.
    QString name() const { return mSaveName; }
    void setName(const QString &name);
    // The location to preselect the next time the panel shows.
    void setLocation(const OVLFileRef::Ptr &location);
    // The chosen group's folder; the library's folder for the "Library" entry.
    OVLFileRef::Ptr location() const;
    // The chosen group's entry; nothing for the "Library" entry.
    std::optional<QVariantMap> locationGroup() const;
    QString requiredFileType() const { return mRequiredFileType; }
    void setRequiredFileType(const QString &extension) { mRequiredFileType = extension; }
    bool collisionDetected() const { return mCollisionDetected; }
    void setCollisionDetected(bool detected) { mCollisionDetected = detected; }
    // Whether a track of the location has the name (any case), and whether that track is open
    // in an editor.
    void checkForCollision(bool *collision, bool *isOpen) const;
    // The location's path joined with the name, plus the required extension when the name does
    // not end in it; empty without a location.
    QString path() const;

signals:
    void nameChanged(const QString &name);
    void hasNameChanged(bool hasName);

private:
    OVLLibrary *library() const;
    void controlTextDidChange(const QString &text);
    void updateOkButton();
    void end(int code);

    OVLFileRef::Ptr mSaveLocation;
    QComboBox *mSaveLocationPopUp = nullptr;
    QString mSaveName;
    QString mRequiredFileType;
    bool mCollisionDetected = false;
    QLineEdit *mNameField = nullptr;
    QPushButton *mOkButton = nullptr;
    OVLLibrary *mLibrary = nullptr;
    std::function<void(int)> mDidEnd;
    bool mRunningModal = false;
};

// The panel as the library's interface hands it out (to the editor's Save As, sessions and the
// recorder window): one panel, made on first showing on the window it is shown for.
class QVLibrarySaveAsSheet : public OVLLibrary::SaveAsPanel {
public:
    ~QVLibrarySaveAsSheet() override;
    void beginSheetForWindow(QObject *window, std::function<void(int)> didEnd) override;
    QString name() const override;
    OVLFileRef::Ptr location() const override;
    QString path() const override;
    void setRequiredFileType(const QString &extension) override;
    QVLibrarySaveAsPanel *panel() const { return mPanel; }

private:
    QPointer<QVLibrarySaveAsPanel> mPanel;
    QString mRequiredType;
};
