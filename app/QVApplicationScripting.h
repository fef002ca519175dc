#pragma once
// The scripting model's view of the running application: the recorder window's recorder, the
// preferences' sources and the format presets, and the application's quit road. Main thread only.
#include "QVScripting.h"

class QVApplication;

class QVApplicationScripting : public QVScriptingHost {
public:
    // Not owned; outlives this object.
    explicit QVApplicationScripting(QVApplication &application) : mApplication(application) {}

    std::shared_ptr<QVSessionRecorder> mainRecorder() override;
    QVariantList sources() override;
    QVariantList formatPresets() override;
    void quit() override;

    // Registers the model on the connection that owns the application's bus name; false when
    // the application runs without a session bus.
    bool start();

private:
    QVApplication &mApplication;
    QVScriptingModelPtr mModel;
};
