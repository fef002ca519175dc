/*
 * Makes input files for tests and measures output files with ffprobe. The writers report a failure
 * to the running test themselves, while the probe only answers -1 and leaves the judgement to its
 * caller.
 */
#include "TestFiles.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace plat::test {

bool writeFile(const QString &path, const QByteArray &data, bool executable)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(data) != data.size()) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return false;
    }
    f.close();
    if (executable)
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

QString toneFile(double hz, double seconds, int peak, int rate)
{
    const QString path = scratchDir() + QStringLiteral("/tone%1.wav").arg(hz);
    // Two values per frame, left and right: 0.5 seconds at 48000 gives 24000 frames and 48000
    // values. The loop runs over frames and puts the same sample in both channels.
    std::vector<int16_t> samples(size_t(seconds * rate) * 2);
    for (size_t i = 0; i < samples.size() / 2; ++i)
        samples[2 * i] = samples[2 * i + 1] = int16_t(std::lround(peak * std::sin(2 * M_PI * hz * double(i) / rate)));
    EXPECT_TRUE(writeWav16(path, rate, 2, samples)) << path.toStdString();
    return path;
}

double probeDuration(const QString &path)
{
    QByteArray out;
    if (!runTool(QStringLiteral("ffprobe"),
                 {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, &out))
        return -1;
    // Output that is no number also gives -1, so it cannot pass for a duration of 0.
    bool ok = false;
    const double seconds = out.trimmed().toDouble(&ok);
    return ok ? seconds : -1;
}

} // namespace plat::test
