#include "clone/stream.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#include "clone/progress.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/raw.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "panel/keypad.h"
#include "platform/platform.h"
#include "startup/debug.h"
#include "startup/entry.h"
#include "startup/errors.h"

namespace quendral {

StreamDrive Drive[kMaxDrives];
pthread_t readThreadId;
pthread_t writeThreadId[kMaxTargets];

namespace {

// One long-lived transfer thread: it sleeps until a body and its record
// are handed to it, runs the body, hands the record back and sleeps again.
// The mutex orders every record access of the thread against the main
// thread's: the record is the main thread's again once the job is done.
class TransferThread {
public:
    ~TransferThread() {
        if (!started_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        pthread_join(id_, nullptr);
    }

    bool start(void* (*body)(void*), void* arg, pthread_t* idOut) {
        if (!started_) {
            if (int rc = pthread_create(&id_, nullptr, loop, this); rc != 0) {
                errno = rc;
                return false;
            }
            started_ = true;
        }
        if (idOut) *idOut = id_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            body_ = body;
            arg_ = arg;
        }
        cv_.notify_all();
        return true;
    }

    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return body_ == nullptr; });
    }

private:
    static void* loop(void* self) {
        auto* t = static_cast<TransferThread*>(self);
        std::unique_lock<std::mutex> lock(t->mutex_);
        for (;;) {
            t->cv_.wait(lock, [t] { return t->stop_ || t->body_ != nullptr; });
            if (!t->body_) return nullptr;
            void* (*body)(void*) = t->body_;
            void* arg = t->arg_;
            lock.unlock();
            body(arg);
            lock.lock();
            t->body_ = nullptr;
            t->cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    void* (*body_)(void*) = nullptr;
    void* arg_ = nullptr;
    bool stop_ = false;
    bool started_ = false;
    pthread_t id_{};
};

TransferThread& transferThread(int slot) {
    static TransferThread threads[kMaxDrives];
    return threads[slot];
}

constexpr int kMasterReadRetries = 4;

// One block size for every number of targets: 8 MiB blocks keep one to
// four targets at the speed of the drives as well as five (the smaller
// blocks the transfer buffers were first sized for spend most of their
// time handing blocks over). Keys and progress are handled every block:
// a block now takes as long as the 31 small ones Mirror once polled after.
constexpr uint64_t kStreamBlockSectors = 16384;

uint64_t ulong(uint64_t v) { return v; }

// a × b, or the largest value when the product does not fit.
uint64_t mulSat(uint64_t a, uint64_t b) { return (b != 0 && a > UINT64_MAX / b) ? UINT64_MAX : a * b; }

// Bytes of a transfer file, or 0 when it is missing.
uint64_t fileBytes(const char* path) {
    struct ::stat st {};
    return plat::stat(path, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Fills a transfer file with zeros from byte from up to byte to, so that
// a last sector cut by the master's end is whole on every target.
void padTransferFile(const char* path, uint64_t from, uint64_t to) {
    if (to <= from) return;
    int fd = plat::open(path, O_WRONLY);
    if (fd < 0) return;
    static const uint8_t zeros[4096] = {};
    if (plat::lseek(fd, static_cast<int64_t>(from), SEEK_SET) >= 0) {
        while (from < to) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof zeros, to - from));
            ssize_t w = plat::write(fd, zeros, n);
            if (w <= 0) break;
            from += static_cast<uint64_t>(w);
        }
    }
    plat::close(fd);
}

// The master's current block into its transfer file through sg_dd.
int32_t readBlockDd(StreamDrive* d) {
    d->gotBytes = 0;
    if (d->xferBytes == 0 || d->bytesPerSector == 0) return kOk;
    // sg_dd keeps what a file held beyond the bytes it writes: start from
    // an empty file so that a short read leaves nothing of an older block.
    plat::unlink(d->ramdiskFile);
    int32_t rc = scsiRead10_bytes(0, 0, static_cast<int64_t>(d->multiBlkStartOffset / d->bytesPerSector),
                                  static_cast<int64_t>(d->xferBytes / d->bytesPerSector), d->ramdiskFile,
                                  static_cast<int32_t>(d->bytesPerSector));
    if (rc == 0) {
        d->gotBytes = fileBytes(d->ramdiskFile);
        // Fewer bytes than asked are the drive's end only where its sector
        // count says it ends; anywhere before, data is missing.
        const uint64_t driveEnd = mulSat(master.totalSectors, d->bytesPerSector);
        if (d->gotBytes == 0 || (d->gotBytes < d->xferBytes && d->multiBlkStartOffset + d->gotBytes < driveEnd)) {
            std::printf("scsiRead10_bytes: read of the master ended short (%lu of %lu bytes at byte %lu)\n",
                        ulong(d->gotBytes), ulong(d->xferBytes), ulong(d->multiBlkStartOffset));
            rc = kErrReadFailed;
        }
    }
    return rc;
}

// One call of the engine: the loop's state beside the Drive records.
struct Stream {
    DriveArray* targets;
    bool ddPath;
    uint64_t mStart;
    uint64_t size;          // sectors of the range; cut when the master ends first
    uint32_t active;        // ActvDrvMsk
    int bufIdx;
};

bool targetBitsLeft(const Stream& s) { return (s.active & ~1u) != 0; }

// After a read: when the master delivered less than the block, its end was
// reached there. The block shrinks to what was read (whole sectors, the
// rest zero) and the range ends with it.
void takeMasterRead(Stream& s) {
    StreamDrive& m = Drive[0];
    if (!s.ddPath) {
        uint64_t asked = m.CurXfrSz * kRawSectorBytes;
        if (m.gotBytes >= asked) return;
        uint64_t got = (m.gotBytes + kRawSectorBytes - 1) / kRawSectorBytes;
        DBG(dbgScsi, "streamItAllTgts: master ends at LBA %lu\n", ulong(m.startLBA + got));
        m.CurXfrSz = got;
        m.endLBA = m.startLBA + got;
        s.size = m.endLBA - s.mStart;
        return;
    }
    uint64_t bps = m.bytesPerSector;
    if (m.gotBytes < m.xferBytes) {
        uint64_t got = (m.gotBytes + bps - 1) / bps * bps;
        DBG(dbgScsi, "streamItAllTgts: master ends at byte %lu\n", ulong(m.multiBlkStartOffset + got));
        m.xferBytes = got;
        m.multiBlkEndOffset = m.multiBlkStartOffset + got;
        s.size = (m.multiBlkEndOffset - s.mStart * bps) / bps;
    }
    // Every target writes whole sectors of its own size.
    uint64_t padTo = m.xferBytes;
    for (int j = 1; j < numDrives && j < kMaxDrives; ++j)
        if (Drive[j].mask != -1) padTo = std::max(padTo, roundUpToSector(&s.targets->tgtDrives[j - 1], m.xferBytes));
    padTransferFile(m.ramdiskFile, std::min(m.gotBytes, m.xferBytes), padTo);
}

// The writers of the next cycle take the block just read, each cut at its
// own end.
void prepareWriters(const Stream& s) {
    const StreamDrive& m = Drive[0];
    for (int j = 1; j < numDrives && j < kMaxDrives; ++j) {
        StreamDrive& t = Drive[j];
        if (t.mask == -1) continue;
        t.buffer = transferBuffer[s.bufIdx];
        t.ramdiskFile = ramdiskBufName[s.bufIdx];
        uint64_t sectorsLeft = t.endLBA > t.startLBA ? t.endLBA - t.startLBA : 0;
        t.CurXfrSz = std::min(m.CurXfrSz, sectorsLeft);
        uint64_t bytesLeft =
            t.multiBlkEndOffset > t.multiBlkStartOffset ? t.multiBlkEndOffset - t.multiBlkStartOffset : 0;
        t.xferBytes = std::min(roundUpToSector(&s.targets->tgtDrives[j - 1], m.xferBytes), bytesLeft);
    }
}

bool targetAtEnd(const Stream& s, const StreamDrive& t) {
    return s.ddPath ? t.multiBlkStartOffset >= t.multiBlkEndOffset : t.startLBA >= t.endLBA;
}

// Waits for the writers of positions from..upTo that were started.
void finishWriters(int from, int upTo) {
    for (int j = from; j <= upTo; ++j)
        if (Drive[j].mask != -1) finishTransfer(j);
}

// Hands the master's read of the current block to the reader thread: 0, or
// 126 when the thread could not be created.
int32_t startRead(const Stream& s) {
    if (!startTransfer(0, s.ddPath ? masterReadDdThread : masterReadThread, &Drive[0])) {
        std::perror("read pthread_create");
        DBG(dbgScsi, "read pthread_create Failed");
        return kErrThreadNotCreated;
    }
    return kOk;
}

// Reads the current block in the reader thread and waits for it.
int32_t readAndWait(const Stream& s) {
    int32_t rc = startRead(s);
    if (rc == kOk) finishTransfer(0);
    return rc;
}

}  // namespace

bool startTransfer(int slot, void* (*body)(void*), StreamDrive* record) {
    if (slot < 0 || slot >= kMaxDrives) return false;
    return transferThread(slot).start(body, record, slot == 0 ? &readThreadId : &writeThreadId[slot - 1]);
}

void finishTransfer(int slot) {
    if (slot >= 0 && slot < kMaxDrives) transferThread(slot).finish();
}

uint64_t averageMibPerMinute(uint64_t sectors, uint64_t seconds) {
    return ((sectors / std::max<uint64_t>(seconds, 1)) * 15) / 512;
}

void* masterReadThread(void* arg) {
    auto* d = static_cast<StreamDrive*>(arg);
    if (!d) {
        std::printf("Entered thread with NULL arg !!!\n");
        return nullptr;
    }
    d->result = 0;
    d->gotBytes = 0;
    int32_t rc = scsiRead10Counted(0, 0, d->startLBA, static_cast<uint32_t>(d->CurXfrSz & 0xFFFF), d->buffer,
                                   &d->gotBytes);
    if (rc) {
        d->result = rc;
        std::printf("read Failed (returned %d)\n", rc);
    }
    return nullptr;
}

void* masterReadDdThread(void* arg) {
    auto* d = static_cast<StreamDrive*>(arg);
    if (!d) {
        std::printf("Entered thread with NULL arg !!!\n");
        return nullptr;
    }
    d->result = 0;
    int32_t rc = readBlockDd(d);
    if (rc) {
        d->result = rc;
        std::printf("read Failed (returned %d)\n", rc);
    }
    return nullptr;
}

void* targetWriteThread(void* arg) {
    auto* d = static_cast<StreamDrive*>(arg);
    if (!d) {
        std::printf("Entered thread with NULL arg !!!\n");
        return nullptr;
    }
    d->result = 0;
    int32_t rc = scsiWrite10Fd(d->fd, d->startLBA, static_cast<uint32_t>(d->CurXfrSz & 0xFFFF), d->buffer);
    if (rc) {
        d->result = rc;
        std::printf("Write to Target %d Failed (returned %d)\n", d->number, rc);
    }
    return nullptr;
}

void* targetWriteDdThread(void* arg) {
    auto* d = static_cast<StreamDrive*>(arg);
    if (!d) {
        std::printf("Entered thread with NULL arg !!!\n");
        return nullptr;
    }
    d->result = 0;
    if (d->xferBytes == 0 || d->bytesPerSector == 0) return nullptr;
    int32_t rc = scsiWrite_dd(0, static_cast<uint32_t>(d->number), d->multiBlkStartOffset / d->bytesPerSector,
                              d->xferBytes / d->bytesPerSector, d->ramdiskFile,
                              static_cast<int32_t>(d->bytesPerSector));
    if (rc) {
        d->result = rc;
        std::printf("Write to Target %d Failed (returned %d)\n", d->number, rc);
    }
    return nullptr;
}

int32_t streamItAllTgts(int32_t /*masterNumber*/, DriveArray* targets, uint64_t mStart, const uint64_t* tStart,
                        uint64_t size) {
    DBG(dbgScsi, "streamItAllTgts: In\n");
    DBG(dbgScsi, "Tstart %ld %ld %ld %ld %ld size: %ld\n", static_cast<long>(tStart[0]),
        static_cast<long>(tStart[1]), static_cast<long>(tStart[2]), static_cast<long>(tStart[3]),
        static_cast<long>(tStart[4]), static_cast<long>(size));
    DBG(dbgScsi, "streamItAllTgts: Max_Transfer_Block = %lu\n", ulong(Max_Transfer_Block));

    localMask = targets->tgtMask;
    setLEDs(0);
    transferBufferBytes = getTransferChunk(&master, &targets->tgtDrives[0]);
    if (numDrives < 1) return kErrDriveNotDetected;

    Stream s{targets, bothSectors512() == 0, mStart, size, 0, 0};
    const uint64_t masterBps = getSectorSize(&master);
    if (masterBps == 0) return kErrDriveNotDetected;
    const uint64_t rangeBytes = size * masterBps;
    int activeTargets = 0;
    for (int i = 0; i < numDrives && i < kMaxDrives; ++i) {
        StreamDrive& d = Drive[i];
        d = StreamDrive{};
        d.mask = -1;
        if (i == 0) {
            d.mask = 1;
            d.startLBA = mStart;
            d.endLBA = mStart + size;
            d.bytesPerSector = masterBps;
            d.multiBlkStartOffset = mStart * masterBps;
            d.multiBlkEndOffset = (mStart + size) * masterBps;
        } else if (targets->tgtMask & drvBit[i - 1]) {
            const DriveInfo* t = &targets->tgtDrives[i - 1];
            uint64_t bps = getSectorSize(t);
            if (bps == 0) continue;
            uint64_t start = tStart[i - 1];
            // A target takes the range at its start LBA up to its own end,
            // and not one sector past it.
            uint64_t room = t->totalSectors > start ? t->totalSectors - start : 0;
            d.bytesPerSector = bps;
            d.startLBA = start;
            d.endLBA = start + std::min(room, size);
            d.multiBlkStartOffset = start * bps;
            d.multiBlkEndOffset = d.multiBlkStartOffset + std::min(roundUpToSector(t, rangeBytes), mulSat(room, bps));
            d.mask = 1 << i;
            ++activeTargets;
        }
        d.number = i;
        d.fd = vnode[i].fd;
        d.buffer = transferBuffer[0];
        d.ramdiskFile = ramdiskBufName[0];
        if (d.mask != -1) s.active |= static_cast<uint32_t>(d.mask);
    }
    if (!targetBitsLeft(s)) return kErrDriveNotDetected;
    if (!s.ddPath && (!transferBuffer[0] || !transferBuffer[1])) return kErrNoBuffers;

    Max_Transfer_Block = std::min(kStreamBlockSectors, size);
    DBG(dbgScsi, "num_targets = %d : Max_Transfer_Block = %ld\n", activeTargets, static_cast<long>(Max_Transfer_Block));

    progressInfo.startTime = getSeconds();
    StreamDrive& m = Drive[0];
    m.CurXfrSz = std::min(size, Max_Transfer_Block);
    DBG(dbgScsi, "streamItAllTgts: Drive[0].CurXfrSz = %lu\n", ulong(m.CurXfrSz));
    m.xferBytes = std::min(rangeBytes, transferBufferBytes);

    // The first block is read here; when it fails it is retried in the
    // loop below like every later block.
    int32_t rc;
    m.result = 0;
    if (!s.ddPath) {
        rc = scsiRead10Counted(static_cast<uint32_t>(driveSlot[0].adapter), static_cast<uint32_t>(driveSlot[0].scsiId),
                               m.startLBA, static_cast<uint32_t>(m.CurXfrSz & 0xFFFF), transferBuffer[0], &m.gotBytes);
    } else {
        rc = readBlockDd(&m);
    }
    if (rc) {
        std::printf("Master read Failed (returned %d)\n", rc);
        m.result = rc;
    } else {
        takeMasterRead(s);
    }

    int retry_count = 0;
    uint64_t sectorsCopied = 0;
    bool abort = false;
    const int lastTarget = std::min(numTargets, kMaxDrives - 1);

    while (!abort && targetBitsLeft(s)) {
        // 1. The block the writers are about to take failed to read: read
        // it again before any writer runs.
        if (m.result != 0) {
            DBG(dbgScsi, "Read from Master Failed...\n");
            for (;;) {
                ++retry_count;
                DBG(dbgScsi, "Read from Master Failed: retry_count = %d.\n", retry_count);
                if ((rc = readAndWait(s)) != kOk) return rc;
                if (m.result == 0) {
                    retry_count = 0;
                    takeMasterRead(s);
                    break;
                }
                if (retry_count >= kMasterReadRetries) {
                    progressInfo.endTime = getSeconds();
                    return kErrMasterRead;
                }
            }
        }
        prepareWriters(s);
        const uint64_t blockSectors = s.ddPath ? m.xferBytes / masterBps : m.CurXfrSz;

        // 2./3. Start reading the next block unless the range is read. The
        // empty read at the very end of the range moves nothing and is not
        // handed to the reader.
        bool readsDone = s.ddPath ? m.multiBlkStartOffset >= m.multiBlkEndOffset : m.startLBA >= m.endLBA;
        bool readerStarted = false;
        if (readsDone) {
            DBG(dbgScsi, "No more reads: Drive[0].multiBlkStartOffset = %lu, Drive[0].multiBlkEndOffset = %lu\n",
                ulong(m.multiBlkStartOffset), ulong(m.multiBlkEndOffset));
        } else {
            if (!s.ddPath) {
                m.startLBA += m.CurXfrSz;
                m.CurXfrSz = std::min(m.endLBA - m.startLBA, Max_Transfer_Block);
            } else {
                m.multiBlkStartOffset += m.xferBytes;
                m.xferBytes = std::min(m.multiBlkEndOffset - m.multiBlkStartOffset, transferBufferBytes);
            }
            s.bufIdx ^= 1;
            m.buffer = transferBuffer[s.bufIdx];
            m.ramdiskFile = ramdiskBufName[s.bufIdx];
            m.result = 0;
            m.gotBytes = 0;
            if ((s.ddPath ? m.xferBytes : m.CurXfrSz) != 0) {
                if ((rc = startRead(s)) != kOk) return rc;
                readerStarted = true;
            }
        }

        // 4. One writer per active target, in position order.
        for (int j = 1; j <= lastTarget; ++j) {
            if (Drive[j].mask == -1) continue;
            if (!startTransfer(j, s.ddPath ? targetWriteDdThread : targetWriteThread, &Drive[j])) {
                std::perror("pthread_create");
                DBG(dbgScsi, "write pthread_create Failed for (j=%d) Target %d\n", j - 1, j);
                finishWriters(1, j - 1);
                if (readerStarted) finishTransfer(0);
                return kErrThreadNotCreated;
            }
        }
        // 5. Wait for them in the same order; each target moves on by its
        // block.
        for (int j = 1; j <= lastTarget; ++j) {
            StreamDrive& t = Drive[j];
            if (t.mask == -1) continue;
            finishTransfer(j);
            t.startLBA += t.CurXfrSz;
            t.multiBlkStartOffset += t.xferBytes;
        }
        // 6. Failed and finished targets leave the stream.
        for (int j = 1; j <= lastTarget; ++j) {
            StreamDrive& t = Drive[j];
            if (t.mask == -1) continue;
            if (t.result != 0) {
                targets->tgtDrives[j - 1].errorCode = kErrWriteFailed;
                s.active &= ~static_cast<uint32_t>(t.mask);
                t.mask = -1;
                localMask = static_cast<uint8_t>(localMask & ~drvBit[j - 1]);
            } else if (targetAtEnd(s, t)) {
                DBG(dbgScsi, "Target %d Done. Retiring...\n", j);
                s.active &= ~static_cast<uint32_t>(t.mask);
                t.mask = -1;
                localMask = static_cast<uint8_t>(localMask & ~drvBit[j - 1]);
            }
        }
        // 7. Count the block just written.
        sectorsDone += blockSectors;
        sectorsCopied += blockSectors;
        if (sectorsCopied >= s.size || (s.ddPath && !readsDone && m.xferBytes == 0)) {
            DBG(dbgScsi, "Setting ActvDrvMsk to 0...\n");
            s.active = 0;
        }
        // 8. Keys and progress, once a block.
        int key = readKey();
        if (key == kKeyUp) statusPage = static_cast<uint8_t>((statusPage + 2) % 3);
        else if (key == kKeyDown) statusPage = static_cast<uint8_t>((statusPage + 1) % 3);
        else if (key == kKeyStart) abort = true;
        updateProgress(1);
        // 10. Wait for the read of the next block.
        if (readerStarted) {
            finishTransfer(0);
            if (m.result == 0) takeMasterRead(s);
        } else if (readsDone) {
            DBG(dbgScsi, "Done with the reads !!!\n");
            DBG(dbgScsi, "sectorsCopied = %ld\n", static_cast<long>(sectorsCopied));
        }
    }

    progressInfo.endTime = getSeconds();
    if (abort) {
        DBG(dbgScsi, "\nStreaming UNSUCCESSFULLY completed !!!\n");
        DBG(dbgScsi, "Result is: Aborted by User...\n");
        rc = kErrAborted;
    } else {
        DBG(dbgScsi, "Streaming Successfully completed !!!\n\n");
        DBG(dbgScsi, "Done: Mstart %ld size: %ld\n", static_cast<long>(mStart), static_cast<long>(size));
        rc = kOk;
    }
    if (RixSet.CloneMode == cmMIRROR) {
        uint64_t elapsed = progressInfo.endTime - progressInfo.startTime;
        std::printf("Total elapsed time = %4lu:%02lu Minutes\n", ulong(elapsed / 60), ulong(elapsed % 60));
        std::printf("Average Speed = %6.0lf MB/min\n", static_cast<double>(averageMibPerMinute(size, elapsed)));
    }
    DBG(dbgScsi, "streamItAllTgts: Out\n");
    return rc;
}

}  // namespace quendral
