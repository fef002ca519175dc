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
    return mApplication.prefsController()->sources();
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
