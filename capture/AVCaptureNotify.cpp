// Distributed notifications of the capture library, so that any process of the user can observe
// them.
#include "AVCaptureStore.h"
#include "DistributedNotificationCenter.h"

void AVCapturePostDistributedError(int32_t code)
{
    plat::DistributedNotificationCenter::defaultCenter().post(
        QStringLiteral("error"), QStringLiteral("com.vevozeder.avcapture"),
        {{QStringLiteral("error"), QVariant(int32_t(code))}});
}
