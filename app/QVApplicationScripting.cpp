#include "QVApplicationScripting.h"

#include "QVApplication.h"
#include "QVFormatPresetsController.h"
#include "QVPreferencesController.h"

std::shared_ptr<QVSessionRecorder> QVApplicationScripting::mainRecorder()
{
    return mApplication.prefsController()->sessionRecorder();
}

QVariantList QVApplicationScripting::sources()
{
    QVPreferencesController *prefs = mApplication.prefsController();
    // The sources are what the preferences' source pop-up offers; a script may ask before anyone
    // has opened the preferences, so the pop-up is built on that first use.
    if (prefs->sources().isEmpty())
        prefs->readyPreferences();
    return prefs->sources();
}

QVariantList QVApplicationScripting::formatPresets()
{
    return QVFormatPresetsController::formatPresets();
}

void QVApplicationScripting::quit()
{
    mApplication.requestQuit();
}

bool QVApplicationScripting::start()
{
    return mApplication.registerBusObjects(
        [this](QDBusConnection &bus) { mModel = QVScripting::registerObjects(bus, this); });
}
