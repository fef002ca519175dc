/*
 * Creates an audio file beside whatever is already in the folder, appends encoded packets to it
 * and finishes it with its headers, name and tags. A session runs initWithPath,
 * beginWritingSession, repeated writeBytes, then endWritingSession; movie files go to
 * OVLQTMovieWriter instead. For MP3 with non-zero format flags, the first write puts a placeholder
 * Xing frame ahead of the audio, and recordFrames collects times and positions as packets pass.
 * endWritingSession turns those into the seek table of that placeholder. mPacketsWritten is both
 * the running count and the index of the next packet, so it must grow only after a successful
 * write.
 */
#include "OVLAudioFileWriter.h"

#include "FourCC.h"
#include "MP3FrameHeader.h"
#include "OVLQTMovieWriter.h"

#include <QFile>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kXingDataBytes = 120; // "Xing", flags, frame count, byte count, 100-byte table

// A dot in first place does not start an extension: ".hidden" comes back whole, while "a.b.mp3"
// gives "a.b". extensionOf follows the same rule, so the two always split a name alike.
QString withoutExtension(const QString &name)
{
    const int dot = name.lastIndexOf('.');
    return dot > 0 ? name.left(dot) : name;
}

QString extensionOf(const QString &name)
{
    const int dot = name.lastIndexOf('.');
    return dot > 0 ? name.mid(dot + 1) : QString();
}

void writeBE32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Where "Xing" begins among the first `got` bytes read of the frame; -1 when it is not there.
ssize_t findXingTag(const std::vector<uint8_t> &frame, ssize_t got)
{
    // A failed read passes -1 here, which makes the bound negative: the loop does not run and the
    // answer is -1.
    const ssize_t last = got - 4;
    for (ssize_t i = 0; i < last; ++i)
        if (std::memcmp(frame.data() + i, "Xing", 4) == 0)
            return i;
    return -1;
}

// The table of contents' 100 byte positions, one per percent of the playing time D: the
// frame that starts nearest to each; fewer when the frames run out first.
std::vector<uint64_t> tocPoints(const std::vector<VBRTocEntry> &E, double D)
{
    std::vector<uint64_t> points;
    if (E.empty())
        return points;
    // The first point is the start of the first frame; the loop adds at most one for each percent
    // from 1 to 99, so 100 is the largest possible count.
    points.push_back(E[0].byteOffset);
    size_t c = 0;
    for (int i = 1; i <= 99; ++i) {
        const double t = (D / 100.0) * i;
        if (c >= E.size())
            continue;
        const double d = std::fabs(t - E[c].startTime);
        bool taken = false;
        if (t < d) {
            points.push_back(0);
            taken = true;
        } else {
            size_t candidate = c;
            // Walks forward while the next frame starts at least as near to t, and settles on the
            // candidate once the distance grows. If the frames run out first, no point is added
            // and the later percents are skipped, which is how the list ends up short.
            for (;;) {
                ++c;
                if (c >= E.size())
                    break;
                if (std::fabs(t - E[c].startTime) > std::fabs(t - E[candidate].startTime)) {
                    points.push_back(E[candidate].byteOffset);
                    taken = true;
                    break;
                }
                candidate = c;
            }
        }
        // The walk stops one frame past the one chosen. Stepping back lets the next percent start
        // from that frame, so neighbouring percents can share it.
        if (taken && c > 0)
            --c;
    }
    return points;
}

// Scales positions to a byte, with the two ends fixed at 0 and 255: a point at byte 500 of 1000
// gives 500 * 255 / 1000 = 127. The caller must pass 100 points and a non-zero byte count.
void fillTocFromPoints(uint8_t *toc, const std::vector<uint64_t> &points, uint64_t bytes)
{
    for (int k = 0; k < 100; ++k)
        toc[k] = k == 0 ? 0 : k == 99 ? 255 : uint8_t((int64_t(points[size_t(k)]) * 255) / int64_t(bytes));
}

// Too few frames for a point per percent: the position of the frame playing at each percent, so
// short files still get a valid frame and a rising table.
void fillTocByPlayingFrame(uint8_t *toc, const std::vector<VBRTocEntry> &E, double D, uint64_t bytes)
{
    size_t c = 0;
    uint8_t previous = 0;
    for (int k = 0; k < 100; ++k) {
        const double t = (D / 100.0) * k;
        // Moves on to the last frame that starts at or before t. t only grows, so c never has to
        // go back and the whole table takes one pass over the entries.
        while (c + 1 < E.size() && E[c + 1].startTime <= t)
            ++c;
        uint8_t v = 0;
        // A frame recorded at byte 500 of 1000 gives 500 * 256 / 1000 = 128. The cap at 255 keeps
        // a position at the very end from wrapping to 0 in the byte.
        if (k > 0 && !E.empty() && bytes > 0)
            v = uint8_t(std::min<uint64_t>(255, E[c].byteOffset * 256 / bytes));
        v = std::max(v, previous);
        toc[k] = previous = v;
    }
}

} // namespace

std::shared_ptr<OVLAudioFileWriting> OVLAudioFileWriter::initWithPath(const QString &path, uint32_t fileType,
                                                                      const AudioStreamBasicDescription &format,
                                                                      plat::Error *error)
{
    if (fileType == kOVLFileTypeMovie)
        return OVLQTMovieWriter::initWithPath(path, fileType, format, error);

    std::shared_ptr<OVLAudioFileWriter> w(new OVLAudioFileWriter);
    auto fail = [&](OSStatus status) -> std::shared_ptr<OVLAudioFileWriting> {
        plat::setStatusError(error, status);
        return nullptr;
    };
    // A bookmarkable file is created as a plain M4A; the flag alone remembers the difference, and
    // getFileType puts it back.
    if (fileType == kOVLFileTypeBookmarkable) {
        w->mBookmarkable = true;
        fileType = kOVLFileTypeM4A;
    }
    // "/a/b.mp3" splits into "/a" and "b.mp3", "/b.mp3" into "/" and "b.mp3", and a bare "b.mp3"
    // belongs to the current folder. A path ending in a slash leaves no name and is refused below.
    const int slash = path.lastIndexOf('/');
    QString name = path.mid(slash + 1);
    const QString folderPath = slash > 0 ? path.left(slash) : slash == 0 ? QStringLiteral("/") : QStringLiteral(".");
    OVLFileRef::Ptr folder = OVLFileRef::fileRefWithPath(folderPath);
    if (!folder || name.isEmpty())
        return fail(1);

    w->mFileAudioFormatDesc = format;
    const QString wanted = pathExtensionForFileType(w->mBookmarkable ? kOVLFileTypeBookmarkable : fileType);
    // The extension follows the file type, whatever the caller wrote: "song.wav" for an MP3
    // becomes "song.mp3". The comparison is case-sensitive, so "song.MP3" is changed too. A type
    // without an extension has the old one removed.
    if (extensionOf(name) != wanted) {
        name = withoutExtension(name);
        if (!wanted.isEmpty())
            name += "." + wanted;
    }
    // Never re-initialise a file found at the path: it may be anyone's.
    if (folder->childWithName(name))
        return fail(plat::kAudioFileExistsError);
    const QString filePath = folder->path() + (folder->path().endsWith('/') ? "" : "/") + name;
    if (OSStatus s = plat::AudioFile::create(QFile::encodeName(filePath).toStdString(), fileType, format,
                                             &w->mAudioFile))
        return fail(s);
    w->mFileRef = OVLFileRef::fileRefWithPath(filePath, false);
    if (!w->mFileRef)
        return fail(1);
    w->mCachedFileType = fileType;
    return w;
}

OVLAudioFileWriter::~OVLAudioFileWriter()
{
    // A session never ended: the file is closed with whatever was written, headers final.
    if (mAudioFile && mAudioFile->isOpen())
        mAudioFile->close();
}

// Call it before the first writeBytes. If optimize() fails, its status is returned and the
// deferral of size updates stays as it was.
OSStatus OVLAudioFileWriter::beginWritingSession()
{
    if (!mAudioFile || !mAudioFile->isOpen())
        return plat::kAudioFileNotOpenError;
    if (OSStatus s = mAudioFile->optimize())
        return s;
    mAudioFile->setDeferSizeUpdates(false);
    return 0;
}

// Builds a frame from the stream's own first header, so version, layer, sampling rate and channel
// mode match the audio that follows. The size, counts and table are not known yet; they stay zero
// until completeXingFrame fills them.
OSStatus OVLAudioFileWriter::writeXingFrame(const uint8_t *firstFrame, uint32_t size)
{
    // Set before any check, so the attempt is made once only: a Xing frame after the first audio
    // packet would no longer be at the start of the file.
    mFirstPacketWritten = true;
    if (size < 4)
        return 0;
    MP3FrameHeader first;
    first.parse(firstFrame);
    if (first.mError != 0)
        return 0; // not a frame: no Xing frame, the file stays a plain stream
    // The first frame's header at 64 kbit/s: bitrate index by version and layer.
    static const uint8_t index64k[2][3] = {{2, 4, 5}, {4, 8, 8}};
    uint8_t header[4];
    std::memcpy(header, firstFrame, 4);
    // The upper four bits of the third header byte are the bitrate index; the lower four, with the
    // sampling rate and padding, are kept. For MPEG-1 Layer III at 128 kbit/s, 0x90 becomes 0x50.
    // At 44.1 kHz that makes a 208-byte frame, room enough for the tag data.
    header[2] = uint8_t((header[2] & 0x0F) | (index64k[first.mLowerSamplingFrequency ? 1 : 0][first.mLayerIndex] << 4));
    MP3FrameHeader xing;
    xing.parse(header);
    const uint32_t tagOffset = xing.vbrTagOffset();
    const uint32_t xingSize = xing.frameLength();
    // A frame too small for the Xing data (Layer I) gets no Xing frame.
    if (xingSize == 0 || xingSize < tagOffset + kXingDataBytes)
        return 0;
    std::vector<uint8_t> frame(xingSize, 0);
    std::memcpy(frame.data(), header, 4);
    std::memcpy(frame.data() + tagOffset, "Xing", 4);
    AudioStreamPacketDescription d{0, 0, xingSize};
    uint32_t packets = 1;
    if (OSStatus s = mAudioFile->writePackets(xingSize, &d, int64_t(mPacketsWritten), &packets, frame.data()))
        return s;
    // Set only once the frame is in the file. A non-zero size is what tells endWritingSession that
    // there is a frame to complete.
    mXingPacketSize = xingSize;
    // The Xing frame takes a packet index of its own, so the audio begins at the next one, and its
    // bytes count towards the total.
    mPacketsWritten += 1;
    mBytesWritten.fetch_add(xingSize, std::memory_order_relaxed);
    return 0;
}

// Must run before the write is counted, because mBytesWritten is taken as the position where this
// call's bytes will begin.
void OVLAudioFileWriter::recordFrames(const uint8_t *bytes, uint32_t size, uint32_t numPackets,
                                      const AudioStreamPacketDescription *descs)
{
    const uint64_t callStart = mBytesWritten.load(std::memory_order_relaxed);
    auto addFrame = [&](const uint8_t *frame, uint32_t frameBytes) {
        MP3FrameHeader &h = mReusableHeader;
        h.parse(frame);
        // With a bit rate of 128000, 417 bytes last 417 * 8 / 128000, about 0.026 seconds. An
        // unreadable header or a zero rate counts as no time but still gets an entry.
        const double duration = h.mError == 0 && h.mBitRate ? double(frameBytes) * 8.0 / double(h.mBitRate) : 0.0;
        mVBRTocEntries.push_back({duration, mDurationWritten, callStart});
        mDurationWritten += duration;
    };
    if (descs) {
        for (uint32_t i = 0; i < numPackets; ++i) {
            const auto &d = descs[i];
            // The header parser needs four bytes inside the buffer; a packet starting too near the
            // end gets no entry.
            if (d.mStartOffset >= 0 && uint64_t(d.mStartOffset) + 4 <= size)
                addFrame(bytes + d.mStartOffset, d.mDataByteSize);
        }
        return;
    }
    // No descriptions: walk the frames by their headers.
    uint32_t at = 0;
    for (uint32_t i = 0; i < numPackets && at + 4 <= size; ++i) {
        mReusableHeader.parse(bytes + at);
        const uint32_t n = mReusableHeader.frameLength();
        // A zero length would leave the walk on the same spot, so the rest of the buffer is left
        // unrecorded.
        if (n == 0)
            break;
        // A last frame cut off by the end of the buffer is timed by the bytes present, not by its
        // full length.
        addFrame(bytes + at, std::min(n, size - at));
        at += n;
    }
}

OSStatus OVLAudioFileWriter::writeBytes(const void *bytes, uint32_t size, uint32_t numPackets,
                                        const AudioStreamPacketDescription *descs, uint32_t)
{
    if (!mAudioFile || !mAudioFile->isOpen())
        return plat::kAudioFileNotOpenError;
    // Constant-size packets handed over without a count are still written, never dropped.
    if (numPackets == 0 && mFileAudioFormatDesc.mBytesPerPacket > 0)
        numPackets = size / mFileAudioFormatDesc.mBytesPerPacket;
    const bool mp3 = mCachedFileType == kOVLFileTypeMP3;
    // Described packets of other types skip this block and go straight to the plain write at the
    // end. MP3 data and undescribed bytes enter it: empty input succeeds without a write, and MP3
    // with zero format flags also ends up at the plain write, without Xing frame or table entries.
    if (!(descs && numPackets && !mp3)) {
        if (size == 0)
            return 0;
        if (mp3 && mFileAudioFormatDesc.mFormatFlags != 0) {
            // Has to come before the audio, since completeXingFrame looks for the tag at the start
            // of the file.
            if (!mFirstPacketWritten)
                if (OSStatus s = writeXingFrame(static_cast<const uint8_t *>(bytes), size))
                    return s;
            // Taken after the Xing frame and before recording, so a failed write can be rolled
            // back to exactly the entries of earlier calls.
            const size_t entriesBefore = mVBRTocEntries.size();
            const double durationBefore = mDurationWritten;
            if (numPackets)
                recordFrames(static_cast<const uint8_t *>(bytes), size, numPackets, descs);
            uint32_t packets = numPackets;
            if (OSStatus s = mAudioFile->writePackets(size, descs, int64_t(mPacketsWritten), &packets, bytes)) {
                mVBRTocEntries.resize(entriesBefore); // nothing of this call counts
                mDurationWritten = durationBefore;
                return s;
            }
            // packets went in by pointer, so the count advances by what the file layer left in it,
            // which need not be the number asked for.
            mPacketsWritten += packets;
            mBytesWritten.fetch_add(size, std::memory_order_relaxed);
            return 0;
        }
    }
    uint32_t packets = numPackets;
    if (OSStatus s = mAudioFile->writePackets(size, descs, int64_t(mPacketsWritten), &packets, bytes))
        return s;
    mPacketsWritten += packets;
    mBytesWritten.fetch_add(size, std::memory_order_relaxed);
    return 0;
}

// Works on the file by path through a descriptor of its own and rewrites only the first
// mXingPacketSize bytes in place, so the audio behind them does not move. If the file cannot be
// opened, or the tag is not found with room for its data, the file is left as it is.
void OVLAudioFileWriter::completeXingFrame()
{
    const QByteArray path = QFile::encodeName(mFileRef->path());
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // bytes never go into the link's target.
    int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    std::vector<uint8_t> frame(mXingPacketSize, 0);
    const ssize_t got = ::pread(fd, frame.data(), frame.size(), 0);
    const ssize_t p = findXingTag(frame, got);
    if (p < 0 || size_t(p) + kXingDataBytes > frame.size()) {
        ::close(fd);
        return;
    }
    const uint64_t packets = mPacketsWritten, bytes = mBytesWritten.load();
    // 7 is the sum of the flags for frame count (1), byte count (2) and table (4). The fields
    // follow in that order, all big-endian, with the table 16 bytes after the start of "Xing".
    writeBE32(frame.data() + p + 4, 7);
    writeBE32(frame.data() + p + 8, uint32_t(packets));
    writeBE32(frame.data() + p + 12, uint32_t(bytes));

    uint8_t *toc = frame.data() + p + 16;
    const std::vector<uint64_t> points = tocPoints(mVBRTocEntries, mDurationWritten);
    // fillTocFromPoints reads 100 points and divides by the byte count, so both must hold;
    // otherwise the fallback copes with short lists and zero bytes.
    if (points.size() == 100 && bytes > 0)
        fillTocFromPoints(toc, points, bytes);
    else
        fillTocByPlayingFrame(toc, mVBRTocEntries, mDurationWritten, bytes);
    const bool ok = ::pwrite(fd, frame.data(), frame.size(), 0) == ssize_t(frame.size());
    (void)ok; // an unwritten table leaves the plain 64 kbit/s frame: still a playable file
    ::close(fd);
}

// The order matters: the type and extension are read while the file is open, the Xing frame is
// completed after optimize(), and renaming and tagging wait for the close. A failed optimize()
// returns with the file still open, leaving the close to a later call or the destructor.
OSStatus OVLAudioFileWriter::endWritingSession()
{
    if (!mAudioFile || !mAudioFile->isOpen())
        return plat::kAudioFileNotOpenError;
    const QString extension = fileExtension();
    const QString name = mFileRef->name();
    const uint32_t type = fileType();

    if (OSStatus s = mAudioFile->optimize())
        return s;
    if (type == kOVLFileTypeMP3 && mXingPacketSize)
        completeXingFrame();
    if (OSStatus s = mAudioFile->close())
        return s;

    // Applies when the name no longer carries the type's extension at the end of the session; an
    // unknown type gives an empty extension and leaves the name alone.
    if (!extension.isEmpty() && extensionOf(name) != extension)
        mFileRef->renameWithName(withoutExtension(name) + "." + extension);

    // A non-zero result from here on concerns the tags alone: the audio file is already closed.
    // Without tags, or with another format inside an M4A, the status stays 0.
    mTagStatus = 0;
    if (mTags) {
        const uint32_t f = mFileAudioFormatDesc.mFormatID;
        const bool m4aFormat = f == kAudioFormatMPEG4AAC || f == plat::fourcc("aach") ||
                               f == plat::fourcc("aacp") || f == kAudioFormatAppleLossless;
        if ((type == kOVLFileTypeM4A || type == kOVLFileTypeBookmarkable) && m4aFormat)
            mTagStatus = runM4ATagPass();
        else if (type == kOVLFileTypeMP3)
            mTagStatus = runMP3TagPass();
    }
    // Finder type codes have no place on this system's file systems: nothing to set.
    return mTagStatus;
}

// Callers may offer a cookie whatever the format: if the size query fails or answers 0, the cookie
// is dropped and the call still succeeds.
OSStatus OVLAudioFileWriter::setMagicCookie(const void *cookie, uint32_t length)
{
    if (!mAudioFile)
        return plat::kAudioFileNotOpenError;
    uint32_t size = 0;
    if (mAudioFile->getMagicCookieSize(&size) != 0 || size == 0)
        return 0; // the format keeps no cookie
    return mAudioFile->setMagicCookie(cookie, length);
}

OSStatus OVLAudioFileWriter::keepRecoveryJournal(const QString &journalPath)
{
    if (!mAudioFile || !mAudioFile->isOpen())
        return plat::kAudioFileNotOpenError;
    return mAudioFile->keepJournal(QFile::encodeName(journalPath).toStdString());
}

OSStatus OVLAudioFileWriter::writePrimeInfo(OVLAudioFilePrimeInfo primeInfo, uint32_t)
{
    if (!mAudioFile)
        return plat::kAudioFileNotOpenError;
    plat::AudioFilePacketTableInfo info;
    if (OSStatus s = mAudioFile->getPacketTableInfo(&info))
        return s;
    // The total is kept and only divided anew: 10240 frames with 2112 leading and 100 trailing
    // leave 8028 valid. Call it once the packets are written, as the total comes from the file's
    // current table.
    const int64_t total = info.mNumberValidFrames + info.mPrimingFrames + info.mRemainderFrames;
    info.mPrimingFrames = int32_t(primeInfo.leadingFrames);
    info.mRemainderFrames = int32_t(primeInfo.trailingFrames);
    info.mNumberValidFrames = total - primeInfo.leadingFrames - primeInfo.trailingFrames;
    return mAudioFile->setPacketTableInfo(info);
}

OSStatus OVLAudioFileWriter::getFileType(uint32_t *outType)
{
    if (!outType)
        return kAudioParamError;
    // The open file's own answer comes before the cached type. Neither knows about bookmarkable
    // files, so the flag has to be applied to both.
    uint32_t type = mAudioFile ? mAudioFile->fileType() : mCachedFileType;
    if (type == 0)
        return plat::kAudioFileNotOpenError;
    if (type == kOVLFileTypeM4A && mBookmarkable)
        type = kOVLFileTypeBookmarkable;
    *outType = type;
    return 0;
}

uint32_t OVLAudioFileWriter::fileType()
{
    uint32_t type = 0;
    return getFileType(&type) == 0 ? type : 0;
}

OSStatus OVLAudioFileWriter::getHFSType(uint32_t *outType)
{
    uint32_t type = 0;
    if (OSStatus s = getFileType(&type))
        return s;
    // Answered here because the file was created as M4A, and its own type could not tell the two
    // kinds apart.
    if (type == kOVLFileTypeBookmarkable) {
        *outType = kOVLHFSTypeM4B;
        return 0;
    }
    return plat::audioFileHFSTypeCode(type, outType);
}

uint32_t OVLAudioFileWriter::hfsType()
{
    uint32_t type = 0;
    return getHFSType(&type) == 0 ? type : 0;
}

// Goes through getFileType, so a bookmarkable file gets the same extension here as in
// initWithPath, and endWritingSession does not rename it to the plain M4A one.
QString OVLAudioFileWriter::fileExtension()
{
    uint32_t type = 0;
    if (getFileType(&type) != 0)
        return {};
    return pathExtensionForFileType(type);
}
