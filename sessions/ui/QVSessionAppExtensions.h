#pragma once
// The application's half of the session: default session and record settings, file naming,
// format words, gain support, device sources, source applications and the status icon. These
// need the utilities, the sound devices, the encoders and images, so the scheduler agent does
// without them. Main thread only.
#include "QVIdentity.h"
#include "QVSession.h"

#include <QImage>
#include <QString>
#include <QVariantMap>

#include <optional>

inline const QString kQVDefaultSessionKey = QStringLiteral("DefaultSession");
inline const QString kQVApplicationDefaultsDomain = QStringLiteral(QV_APP_ID);

class QVSessionAppExtensions : public QVSessionExtensions {
public:
    // Installs the application's half; once at start-up, before any session is read or made.
    static void install();

    // Whether some device source's device (the current default input for "Default Device") has
    // a settable input volume; the answer of the last device checked, stopping at the first one
    // that cannot be found.
    bool supportsGain(const QVSession &session) const override;
    void initRecordSettings(QVSession &session) const override;
    // The file writer's name for the record settings' file type; empty when it has none.
    QString fileFormatName(const QVSession &session) const override;
    // Valid: empty, or a file with a default application, or an existing file.
    bool isProcessorValid(const QVSession &session, const QString &path) const override;
    bool providesStatusIcon() const override { return true; }
    // Stores statusIconImage() as the session's status icon (a QImage in the QVariant).
    void updateStatusIcon(QVSession &session) const override;

    // 48 x 48: the first source's picture with the badge of a waiting or recording session.
    static QImage statusIconImage(const QVSession &session);
    // Whether every source application runs (by desktop-file ID, or program path for programs
    // without one); YES without application sources, never for "AllAudio" or process numbers.
    static bool allSourceAppsRunning(const QVSession &session);
    // Appends a device source (nothing at 16 sources): a null UID means "Default Device"; the
    // device's name is stored when the device is found; options only when given.
    static void addInputDevice(QVSession &session, const QString &uid, uint32_t sourceID,
                               const std::optional<QVariantMap> &options = std::nullopt);
    // The format name, a blank and the encoder's words; empty without a format name.
    static QString encoderDescription(const QVSession &session);
    // The next recording's file name: application or device name, prefix, date and time by the
    // suffix type (local time of plat::Clock), and the file type's extension after a dot.
    static QString fileName(const QVSession &session);
    // The example name the session editor shows ("2.mp3", "Player_recording 2.mp3").
    static QString fileNameSample(const QVSession &session);
    // MP3 with the encoder's default output description, quality and bit rate.
    static QVariantMap defaultRecordSettings();

    // The session archived under "DefaultSession" in the application's defaults; a new session
    // when it is missing or does not read.
    static QVSession::Ptr defaultSession();
    // Stores the session's archive there and writes the defaults at once.
    static void setDefaultSession(const QVSession &session);
};
