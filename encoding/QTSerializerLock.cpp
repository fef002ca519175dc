#include "QTSerializerLock.h"

QTSerializerLock &QTSerializerLock::sharedSerializer()
{
    // Deliberately leaked: movie work may still run in other threads while the process exits.
    static QTSerializerLock *shared = new QTSerializerLock;
    return *shared;
}
