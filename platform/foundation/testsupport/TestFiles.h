#pragma once
// Files that tests write for the code under test, and what a tool we did not write (ffprobe)
// reads back from the files it makes.
#include <QByteArray>
#include <QString>

namespace plat::test {

// Writes data to path, making the folders above it; owner-only and executable when asked (a
// stand-in program). A failure fails the test; false then.
bool writeFile(const QString &path, const QByteArray &data, bool executable = false);

// A 16-bit stereo WAVE file of a sine (peak in sample units, full scale 32767) in a fresh scratch
// folder, for players to play; its path. A failure to write it fails the test.
QString toneFile(double hz, double seconds, int peak, int rate = 48000);

// The duration in seconds that ffprobe reads from a file's container; -1 when it reads none.
double probeDuration(const QString &path);

} // namespace plat::test
