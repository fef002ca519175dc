#pragma once
// A key combination taken from the whole X11 display (XGrabKey on the root window), so that it
// reaches the application whichever window has the focus. Works only on the xcb platform;
// elsewhere registration fails. Main thread only.
#include <QAbstractNativeEventFilter>
#include <QKeyCombination>
#include <QObject>
#include <QString>

#include <functional>

class QVGlobalHotKey : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    QVGlobalHotKey(const QString &identifier, QKeyCombination keys, std::function<void()> action,
                   QObject *parent = nullptr);
    ~QVGlobalHotKey() override;

    // A combination the display can take: one key that has a key code, with modifiers.
    static bool isValid(QKeyCombination keys);

    // False when the display has no such key, or another client holds the combination.
    bool registerKey();
    void unregisterKey();
    bool isRegistered() const { return mRegistered; }

    QString identifier() const { return mIdentifier; }
    QKeyCombination keys() const { return mKeys; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    QString mIdentifier;
    QKeyCombination mKeys;
    std::function<void()> mAction;
    unsigned mKeyCode = 0;
    unsigned mModifiers = 0;
    bool mRegistered = false;
};
