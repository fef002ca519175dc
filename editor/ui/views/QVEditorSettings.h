#pragma once
// Where the editor views read the user's editor colours: the preferences' "editorSettings"
// dictionary (colour name -> QColor), observed per key path ("editorSettings.trackOneColor").
// The program installs the preferences as the shared source; until it does, a stand-in with the
// default colours serves. Main thread only.
#include <QColor>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <functional>

class QVEditorSettingsSource {
public:
    using Observer = std::function<void(const QString &keyPath, const QVariant &oldValue, const QVariant &newValue)>;

    virtual ~QVEditorSettingsSource() = default;
    virtual QVariantMap editorSettings() const = 0;
    // Returns a token for removeObserver.
    virtual int addObserver(const QString &keyPath, Observer observer) = 0;
    virtual void removeObserver(int token) = 0;

    // The installed source, else the stand-in. Not owned; whoever installs one clears it (null)
    // before it goes.
    static QVEditorSettingsSource *shared();
    static void setShared(QVEditorSettingsSource *source);

    // The colour stored under a key of a settings dictionary; invalid when absent or not a colour.
    static QColor colorForKey(const QVariantMap &settings, const QString &key);
};

// Holds the nine editor colours in memory and tells observers of each change.
class QVEditorSettingsStandIn : public QVEditorSettingsSource {
public:
    QVEditorSettingsStandIn();

    QVariantMap editorSettings() const override { return mSettings; }
    int addObserver(const QString &keyPath, Observer observer) override;
    void removeObserver(int token) override;
    int observerCount() const { return int(mObservers.size()); }

    // Sets (or, with an invalid colour, removes) one colour and tells its observers.
    void setColor(const QString &key, const QColor &color);

    // The nine keys of the dictionary.
    static const QStringList &colorKeys();

private:
    struct Registration {
        QString keyPath;
        Observer observer;
    };
    QVariantMap mSettings;
    QMap<int, Registration> mObservers;
    int mNextToken = 1;
};
