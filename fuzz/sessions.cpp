// Fuzz targets of the session core: fuzz_session reads any bytes as a session archive (and
// writes and copies what it read); fuzz_recurrence asks for the next start of any rule from any
// first start, now and exclusions. Both must end, whatever the input.
#include "Clock.h"
#include "QVSchedule.h"
#include "QVSession.h"

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A zone with daylight saving, so clock-time rules meet missing and repeated hours.
void useZoneWithDaylightSaving()
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

#ifdef FUZZ_RECURRENCE
int64_t take64(const uint8_t *&data, size_t &size)
{
    int64_t v = 0;
    const size_t n = size < 8 ? size : 8;
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
}

// Instants within about ±30000 years of 2009, so dates of any era and far futures are tried.
QDateTime instant(int64_t raw, int64_t around)
{
    const int64_t span = int64_t(1) << 50; // ms, about 35000 years
    return QDateTime::fromMSecsSinceEpoch(around + raw % span, Qt::LocalTime);
}
#endif

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    useZoneWithDaylightSaving();
    QVSession::registerArchiveClasses();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int64_t examplesNow = 1237546800000; // Friday 20 March 2009, 12:00 in Berlin
#ifdef FUZZ_SESSION
    plat::Clock::setFixedNow(QDateTime::fromMSecsSinceEpoch(examplesNow));
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    if (QVSession::Ptr s = QVSession::sessionWithData(bytes)) {
        s->setEnabled(true);
        (void)s->preProcessDate();
        (void)s->duration();
        if (QVSession::Ptr c = s->copy())
            (void)c->data();
        (void)QVPackagedSession::initWithSession(*s);
    }
#endif
#ifdef FUZZ_RECURRENCE
    // Layout: first start, now, up to two exclusions (8 bytes each, fewer at the end), then the
    // rule as UTF-8.
    const QDateTime now = instant(take64(data, size), examplesNow);
    const QDateTime start = instant(take64(data, size), now.toMSecsSinceEpoch());
    QList<QDateTime> excluded;
    for (int i = 0; i < 2 && size >= 8; ++i)
        excluded.append(instant(take64(data, size), start.toMSecsSinceEpoch()));
    const QString rule = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    plat::Clock::setFixedNow(now);
    (void)QVSchedule::determineNextStartDate(start, rule, excluded);
    (void)QVSchedule::recurrenceTypeFromString(rule);
    (void)QVSchedule::intervalFromString(rule);
#endif
    return 0;
}
