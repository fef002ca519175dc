// Next start of recurring sessions whose first start lies 20 years back: the session core's
// recurrence engine against libical's recurrence iterator stepping from the same first start to
// the first occurrence at or after now, on the same rules. Prints each rule's time ratio and
// both answers, which must agree.
#include "BenchHelp.h"
#include "QVSchedule.h"

#include <benchmark/benchmark.h>

#include <libical/ical.h>

#include <QDateTime>

#include <cstdio>
#include <string>

namespace {

const char *const kRules[] = {
    "FREQ=DAILY;INTERVAL=3",
    "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU",
    "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=1,15",
    "FREQ=MONTHLY;INTERVAL=1;BYDAY=2TU",
};

// Twenty years back, at a quarter past the hour, so no occurrence lies on now's minute.
QDateTime firstStart()
{
    static const QDateTime start = [] {
        const QDateTime now = QDateTime::currentDateTime();
        return QDateTime(now.date().addYears(-20), QTime(now.time().hour(), 15), Qt::LocalTime);
    }();
    return start;
}

icaltimetype icalLocal(const QDateTime &d)
{
    const QDateTime l = d.toLocalTime();
    icaltimetype t = icaltime_null_time();
    t.year = l.date().year();
    t.month = l.date().month();
    t.day = l.date().day();
    t.hour = l.time().hour();
    t.minute = l.time().minute();
    t.second = l.time().second();
    return t; // floating: local wall-clock time
}

// The first occurrence at most a minute ago, as the engine counts "current".
QDateTime libicalNext(const icalrecurrencetype &rule, const icaltimetype &start)
{
    const icaltimetype floor = icalLocal(QDateTime::currentDateTime().addSecs(-60));
    icalrecur_iterator *it = icalrecur_iterator_new(rule, start);
    QDateTime answer;
    for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
        if (icaltime_compare(t, floor) >= 0) {
            answer = QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), Qt::LocalTime);
            break;
        }
    }
    icalrecur_iterator_free(it);
    return answer;
}

void BM_QVSchedule(benchmark::State &state)
{
    const QString rule = QString::fromLatin1(kRules[state.range(0)]);
    const QDateTime start = firstStart();
    for (auto _ : state)
        benchmark::DoNotOptimize(QVSchedule::determineNextStartDate(start, rule));
    state.SetLabel(kRules[state.range(0)]);
}

void BM_libical(benchmark::State &state)
{
    const icalrecurrencetype rule = icalrecurrencetype_from_string(kRules[state.range(0)]);
    const icaltimetype start = icalLocal(firstStart());
    for (auto _ : state)
        benchmark::DoNotOptimize(libicalNext(rule, start));
    state.SetLabel(kRules[state.range(0)]);
}

BENCHMARK(BM_QVSchedule)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_libical)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

} // namespace

constexpr const char kUsage[] =
    "Usage: bench_sessions [options]\n"
    "Next start of daily, weekly and monthly rules whose first start lies 20 years back: the\n"
    "recurrence engine against libical's recurrence iterator on the same rules; prints the time\n"
    "ratios (engine / libical, below 1 is faster) and both answers.\n"
    "Example: bench_sessions --benchmark_min_time=0.5\n";

int main(int argc, char **argv)
{
    bench::answerHelp(argc, argv, kUsage);
    benchmark::Initialize(&argc, argv);
    bench::FigureReporter reporter([](const benchmark::BenchmarkReporter::Run &r) { return r.GetAdjustedRealTime(); });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("first start %s\n", qPrintable(firstStart().toString(Qt::ISODate)));
    for (int i = 0; i < int(std::size(kRules)); ++i) {
        const std::string arg = "/" + std::to_string(i);
        const auto ours = reporter.figures.find("BM_QVSchedule" + arg);
        const auto theirs = reporter.figures.find("BM_libical" + arg);
        const QDateTime a = QVSchedule::determineNextStartDate(firstStart(), QString::fromLatin1(kRules[i]));
        const QDateTime b = libicalNext(icalrecurrencetype_from_string(kRules[i]), icalLocal(firstStart()));
        printf("%-44s engine / libical %6.3f   next %s %s %s\n", kRules[i],
               ours != reporter.figures.end() && theirs != reporter.figures.end() ? ours->second / theirs->second : 0.0,
               qPrintable(a.toString(Qt::ISODate)), a == b ? "=" : "!=", qPrintable(b.toString(Qt::ISODate)));
    }
    benchmark::Shutdown();
    return 0;
}
