/*
 * Supplies the editor's colour settings and tells observers when one changes. shared() returns the
 * source installed with setShared() or, without one, a built-in object with default colours. That
 * object keeps its colours in a map and its observers in a table keyed by token; setColor()
 * updates the map first and then calls the observers of that key path.
 */
#include "QVEditorSettings.h"

namespace {
QVEditorSettingsSource *gShared = nullptr;
} // namespace

QVEditorSettingsSource *QVEditorSettingsSource::shared()
{
    if (gShared)
        return gShared;
    static QVEditorSettingsStandIn standIn;
    return &standIn;
}

void QVEditorSettingsSource::setShared(QVEditorSettingsSource *source)
{
    // The pointer is not owned, and null brings the built-in source back. Observers registered
    // earlier stay with their old source.
    gShared = source;
}

QColor QVEditorSettingsSource::colorForKey(const QVariantMap &settings, const QString &key)
{
    const QVariant v = settings.value(key);
    // Only a stored QColor counts; a colour written as a string gives an invalid colour.
    return v.typeId() == QMetaType::QColor ? v.value<QColor>() : QColor();
}

const QStringList &QVEditorSettingsStandIn::colorKeys()
{
    static const QStringList keys{"backgroundColor", "waveformBackgroundColor", "trackOneColor",
                                  "trackOneSecondaryColor", "trackTwoColor", "trackTwoSecondaryColor",
                                  "endFadeColor", "fadeColor", "selectionColor"};
    return keys;
}

QVEditorSettingsStandIn::QVEditorSettingsStandIn()
{
    mSettings = {
        {"backgroundColor", QColor(204, 204, 204)},
        {"waveformBackgroundColor", QColor(250, 250, 246)},
        {"trackOneColor", QColor(40, 90, 160)},
        {"trackOneSecondaryColor", QColor(120, 160, 210)},
        {"trackTwoColor", QColor(40, 130, 70)},
        {"trackTwoSecondaryColor", QColor(120, 190, 140)},
        {"endFadeColor", QColor(200, 120, 40)},
        {"fadeColor", QColor(220, 180, 40)},
        {"selectionColor", QColor(90, 130, 220)},
    };
}

int QVEditorSettingsStandIn::addObserver(const QString &keyPath, Observer observer)
{
    // Registering does not call the observer, so callers read the current values themselves.
    const int token = mNextToken++;
    mObservers.insert(token, {keyPath, std::move(observer)});
    return token;
}

void QVEditorSettingsStandIn::removeObserver(int token)
{
    mObservers.remove(token);
}

void QVEditorSettingsStandIn::setColor(const QString &key, const QColor &color)
{
    // Invalid when the key was absent. Observers are called even if the new colour equals the old.
    const QVariant old = mSettings.value(key);
    if (color.isValid())
        mSettings.insert(key, color);
    else
        mSettings.remove(key);
    const QString keyPath = "editorSettings." + key;
    // A copy: an observer may remove itself.
    const auto observers = mObservers;
    // Key paths must match exactly. Since the loop walks the copy, a removal made by an observer
    // counts from the next change on.
    for (const Registration &r : observers)
        if (r.keyPath == keyPath)
            r.observer(keyPath, old, mSettings.value(key));
}
