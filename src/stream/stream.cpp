#include "stream/stream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#include "stream/progress.h"
#include "discovery/devnodes.h"
#include "drive/buffers.h"
#include "drive/raw.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "panel/cpld.h"
#include "panel/keypad.h"
#include "platform/platform.h"
#include "base/debug.h"
#include "base/edition.h"
#include "base/errors.h"
#include "base/helpers.h"

namespace quendral {

StreamDrive Drive[kMaxDrives];
pthread_t readThreadId;
pthread_t writeThreadId[kMaxTargets];

// The transfer threads stay; only the records of the last stream go.
void resetStreamState() {
    for (auto& d : Drive) d = StreamDrive{};
    readThreadId = 0;
    for (auto& id : writeThreadId) id = 0;
}

namespace {

// One long-lived transfer thread: it sleeps until jobs (a body and its
// record) are queued for it, runs them in order and sleeps again. The mutex
// orders every record access of the thread against the main thread's: a
// job's record is the main thread's again once waitFor has seen it done.
class TransferThread {
public:
    // Queues a job; returns its ticket (the jobs queued so far), or 0 when
    // the thread could not be created (errno set).
    uint64_t submit(void* (*body)(void*), void* arg, pthread_t* idOut) {
        if (!started_) {
            if (int rc = pthread_create(&id_, nullptr, loop, this); rc != 0) {
                errno = rc;
                return 0;
            }
            started_ = true;
        }
        if (idOut) *idOut = id_;
        uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({body, arg});
            ticket = ++submitted_;
        }
        cv_.notify_all();
        return ticket;
    }

    // Waits until the job of the ticket and every one before it are done.
    void waitFor(uint64_t ticket) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_ >= ticket; });
    }

    void finish() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return done_ >= submitted_; });
    }

    // Jobs not yet begun never run; they count as done.
    void dropPending() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ += queue_.size();
            queue_.clear();
        }
        cv_.notify_all();
    }

private:
    struct Job {
        void* (*body)(void*);
        void* arg;
    };

    static void* loop(void* self) {
        auto* t = static_cast<TransferThread*>(self);
        std::unique_lock<std::mutex> lock(t->mutex_);
        for (;;) {
            t->cv_.wait(lock, [t] { return !t->queue_.empty(); });
            Job job = t->queue_.front();
            t->queue_.pop_front();
            lock.unlock();
            job.body(job.arg);
            lock.lock();
            ++t->done_;
            t->cv_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    uint64_t submitted_ = 0;
    uint64_t done_ = 0;
    bool started_ = false;
    pthread_t id_{};
};

// The threads and their records are never destroyed: the threads idle
// until the process ends, and a process forked from this one (ending with
// exit) must not wait for threads it does not have.
TransferThread& transferThread(int slot) {
    static TransferThread* const threads = new TransferThread[kMaxDrives];
    return threads[slot];
}

uint64_t submitTo(int slot, void* (*body)(void*), void* arg) {
    return transferThread(slot).submit(body, arg, slot == 0 ? &readThreadId : &writeThreadId[slot - 1]);
}

// Keys and progress are handled once every 8 MiB of the range (every
// block), as often as the 31 small blocks Mirror once polled after.
constexpr uint64_t kKeyEveryBlocks = std::max<uint64_t>(1, 16384 / kStreamBlockSectors);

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
    int fd = plat::openRegular(path, O_WRONLY);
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

// Blocks in flight on the descriptor path: the two transfer buffers hold
// four blocks. The reader reads up to two blocks ahead of the block being
// handed to the targets, and a target may still be writing the block
// before it, so each thread keeps its own pace and a thread held up for a
// moment does not hold up the others. The sg_dd path has its two transfer
// files: one block read while the one before is written.
constexpr int kSlots = 4;
constexpr int kDdSlots = 2;
constexpr uint64_t kSlotBytes = kStreamBlockSectors * kRawSectorBytes;
constexpr int kSlotsPerBuffer = static_cast<int>(kTransferBufferBytes / kSlotBytes);
static_assert(kTransferBufferBytes % kSlotBytes == 0 && kSlots <= 2 * kSlotsPerBuffer);

using ThreadBody = void* (*)(void*);

// A target's write of one block: its own copy of the target's record, so
// that the main thread can hand over the next blocks while it runs. Once a
// write of the target failed, its later writes are skipped: nothing is
// written to a failed target after its failure.
struct WriteJob {
    StreamDrive record;
    ThreadBody body;
    std::atomic<bool>* failed;
};

WriteJob writeJobs[kSlots][kMaxDrives];
std::atomic<bool> targetFailed[kMaxDrives];

void* writeJob(void* arg) {
    auto* w = static_cast<WriteJob*>(arg);
    if (w->failed->load()) return nullptr;
    w->body(&w->record);
    if (w->record.result != 0) w->failed->store(true);
    return nullptr;
}

uint8_t* slotBuffer(int slot) {
    uint8_t* base = transferBuffer[slot / kSlotsPerBuffer];
    return base ? base + static_cast<size_t>(slot % kSlotsPerBuffer) * kSlotBytes : nullptr;
}

const char* slotFile(int slot) { return ramdiskBufName[slot % kDdSlots]; }

// The master's read of each block in flight, in its own record: the
// reader runs up to two blocks ahead of the block being handed to the
// targets.
StreamDrive readJobs[kSlots];
uint64_t readTicket[kSlots];

// The blocks in flight: for each slot the master sectors of its block and
// each writer's ticket for it (0: not handed to that writer).
struct Flight {
    uint64_t sectors[kSlots] = {};
    uint64_t ticket[kSlots][kMaxDrives] = {};
    bool used[kSlots] = {};

    // Waits until every target has written the block in the slot, and
    // counts it.
    void land(int slot) {
        if (!used[slot]) return;
        for (int j = 1; j < kMaxDrives; ++j)
            if (ticket[slot][j]) transferThread(j).waitFor(ticket[slot][j]);
        for (auto& t : ticket[slot]) t = 0;
        used[slot] = false;
        sectorsDone += sectors[slot];
    }

    // Every block still in flight, and every read; after an abort the
    // transfers not yet begun are dropped and not counted.
    void landAll(int depth, bool drop) {
        if (drop)
            for (int j = 0; j < kMaxDrives; ++j) transferThread(j).dropPending();
        transferThread(0).finish();
        for (auto& t : readTicket) t = 0;
        for (int k = 0; k < depth; ++k) {
            if (drop) sectors[k] = 0;
            land(k);
        }
    }
};

// One call of the engine: the loop's state beside the Drive records.
struct Stream {
    Stream(DriveArray* t, bool dd, uint64_t start, uint64_t sectors, uint64_t bps)
        : targets(t), ddPath(dd), depth(dd ? kDdSlots : kSlots), mStart(start), size(sectors), masterBps(bps),
          rangeBytes(sectors * bps) {}

    DriveArray* targets;
    bool ddPath;
    int depth;                  // blocks in flight
    uint64_t mStart;
    uint64_t size;              // sectors of the range; cut when the master ends first
    uint64_t masterBps;
    uint64_t rangeBytes;        // the range in the master's bytes
    uint32_t active = 0;        // ActvDrvMsk
    int activeTargets = 0;
    int lastTarget = 0;         // the highest target drive number
    Flight flight;
    uint64_t readsSubmitted = 0;
    bool readsDone = false;
    int retry_count = 0;
    uint64_t sectorsCopied = 0;
    bool abort = false;
    int32_t rc = kOk;
};

bool targetBitsLeft(const Stream& s) { return (s.active & ~1u) != 0; }

// After the read of block r: when the master delivered less than the
// block, its end was reached there. The block shrinks to what was read
// (whole sectors, the rest zero) and the range ends with it.
void takeMasterRead(Stream& s, StreamDrive& r) {
    StreamDrive& m = Drive[0];
    if (!s.ddPath) {
        uint64_t asked = r.CurXfrSz * kRawSectorBytes;
        if (r.gotBytes >= asked) return;
        uint64_t got = (r.gotBytes + kRawSectorBytes - 1) / kRawSectorBytes;
        DBG(dbgScsi, "streamItAllTgts: master ends at LBA %lu\n", ulong(r.startLBA + got));
        r.CurXfrSz = got;
        r.endLBA = m.endLBA = r.startLBA + got;
        s.size = m.endLBA - s.mStart;
        return;
    }
    uint64_t bps = r.bytesPerSector;
    if (r.gotBytes < r.xferBytes) {
        uint64_t got = (r.gotBytes + bps - 1) / bps * bps;
        DBG(dbgScsi, "streamItAllTgts: master ends at byte %lu\n", ulong(r.multiBlkStartOffset + got));
        r.xferBytes = got;
        r.multiBlkEndOffset = m.multiBlkEndOffset = r.multiBlkStartOffset + got;
        s.size = (m.multiBlkEndOffset - s.mStart * bps) / bps;
    }
    // Every target writes whole sectors of its own size.
    uint64_t padTo = r.xferBytes;
    for (int j = 1; j < numDrives && j < kMaxDrives; ++j)
        if (Drive[j].mask != -1) padTo = std::max(padTo, roundUpToSector(&s.targets->tgtDrives[j - 1], r.xferBytes));
    padTransferFile(r.ramdiskFile, std::min(r.gotBytes, r.xferBytes), padTo);
}

bool targetAtEnd(const Stream& s, const StreamDrive& t) {
    return s.ddPath ? t.multiBlkStartOffset >= t.multiBlkEndOffset : t.startLBA >= t.endLBA;
}

void leaveStream(Stream& s, int j) {
    StreamDrive& t = Drive[j];
    s.active &= ~static_cast<uint32_t>(t.mask);
    t.mask = -1;
    localMask = static_cast<uint8_t>(localMask & ~drvBit[j - 1]);
}

// Targets whose write failed get 121 and leave the stream, and the
// operation with it: nothing more is written to them by any later step.
void retireFailed(Stream& s) {
    for (int j = 1; j < numDrives && j < kMaxDrives; ++j) {
        if (Drive[j].mask == -1 || !targetFailed[j].load()) continue;
        dropTarget(s.targets, j - 1, kErrWriteFailed);
        Drive[j].result = kErrWriteFailed;
        leaveStream(s, j);
    }
}

// At the end of the call: also a target that left at its end, whose last
// write failed.
void retireAllFailed(Stream& s) {
    retireFailed(s);
    for (int j = 1; j < kMaxDrives && j <= s.lastTarget; ++j)
        if (targetFailed[j].load()) dropTarget(s.targets, j - 1, kErrWriteFailed);
}

ThreadBody readBody(const Stream& s) { return s.ddPath ? masterReadDdThread : masterReadThread; }

// Hands the body and its record to the reader; false (and the console's
// lines) when the reader could not be created.
bool submitToReader(const Stream& s, StreamDrive& r, uint64_t& ticket) {
    ticket = submitTo(0, readBody(s), &r);
    if (ticket) return true;
    std::perror("read pthread_create");
    DBG(dbgScsi, "read pthread_create Failed");
    return false;
}

// The read of the block in the slot is done (the first block's was done
// by the caller): when it failed, it is read again, up to four times. 0,
// 22 when every retry failed, or 126.
int32_t settleRead(Stream& s, int slot) {
    StreamDrive& r = readJobs[slot];
    if (readTicket[slot]) transferThread(0).waitFor(readTicket[slot]);
    readTicket[slot] = 0;
    if (r.result != 0) {
        DBG(dbgScsi, "Read from Master Failed...\n");
        bool noReader = false;
        int32_t rc = retryFailedRead(r.result, [&] {
            ++s.retry_count;
            DBG(dbgScsi, "Read from Master Failed: retry_count = %d.\n", s.retry_count);
            uint64_t ticket = 0;
            if (!submitToReader(s, r, ticket)) {
                noReader = true;
                return kOk;   // no reader, no further attempt
            }
            transferThread(0).waitFor(ticket);
            return r.result;
        });
        if (noReader) return kErrThreadNotCreated;
        if (rc != kOk) return kErrMasterRead;
    }
    s.retry_count = 0;
    takeMasterRead(s, r);
    return kOk;
}

// Starts the read of the master's next block into the slot, once every
// target has written the block that was there. False when the range is
// read; rc 126 when the reader could not be created.
bool submitRead(Stream& s, int slot) {
    StreamDrive& m = Drive[0];
    StreamDrive& r = readJobs[slot];
    uint64_t sectors = m.endLBA > m.startLBA ? std::min(m.endLBA - m.startLBA, Max_Transfer_Block) : 0;
    uint64_t bytes = m.multiBlkEndOffset > m.multiBlkStartOffset
                         ? std::min(m.multiBlkEndOffset - m.multiBlkStartOffset, transferBufferBytes)
                         : 0;
    if (s.ddPath ? bytes == 0 : sectors == 0) return false;
    s.flight.land(slot);
    r = m;
    r.CurXfrSz = sectors;
    r.xferBytes = bytes;
    r.buffer = slotBuffer(slot);
    r.ramdiskFile = slotFile(slot);
    r.result = 0;
    r.gotBytes = 0;
    m.startLBA += sectors;
    m.multiBlkStartOffset += bytes;
    if (!submitToReader(s, r, readTicket[slot])) {
        s.rc = kErrThreadNotCreated;
        return false;
    }
    return true;
}

// Keeps the reader two blocks (on the sg_dd path one) ahead of block b.
int32_t topUpReads(Stream& s, uint64_t b) {
    const uint64_t readsAhead = static_cast<uint64_t>(s.depth / 2);
    while (!s.readsDone && s.readsSubmitted <= b + readsAhead) {
        if (!submitRead(s, static_cast<int>(s.readsSubmitted % static_cast<uint64_t>(s.depth)))) {
            s.readsDone = true;
            break;
        }
        ++s.readsSubmitted;
    }
    return s.rc;
}

// The master's record: the whole range, from mStart.
void setUpMaster(Stream& s, StreamDrive& d) {
    d.mask = 1;
    d.startLBA = s.mStart;
    d.endLBA = s.mStart + s.size;
    d.bytesPerSector = s.masterBps;
    d.multiBlkStartOffset = s.mStart * s.masterBps;
    d.multiBlkEndOffset = (s.mStart + s.size) * s.masterBps;
}

// Target j's record: the range at its start LBA up to its own end, and
// not one sector past it. False when the target has no sector size.
bool setUpTarget(Stream& s, StreamDrive& d, int j, uint64_t start) {
    const DriveInfo* t = &s.targets->tgtDrives[j - 1];
    uint64_t bps = getSectorSize(t);
    if (bps == 0) return false;
    uint64_t room = t->totalSectors > start ? t->totalSectors - start : 0;
    d.bytesPerSector = bps;
    d.startLBA = start;
    d.endLBA = start + std::min(room, s.size);
    d.multiBlkStartOffset = start * bps;
    d.multiBlkEndOffset = d.multiBlkStartOffset + std::min(roundUpToSector(t, s.rangeBytes), mulSat(room, bps));
    d.mask = 1 << j;
    ++s.activeTargets;
    return true;
}

// The Drive records of the call: the master and every target of tgtMask.
// 0, 13 without a target, or the missing transfer buffers' code.
int32_t setUpRecords(Stream& s, const uint64_t* tStart) {
    for (int i = 0; i < numDrives && i < kMaxDrives; ++i) {
        StreamDrive& d = Drive[i];
        d = StreamDrive{};
        d.mask = -1;
        if (i == 0) setUpMaster(s, d);
        else if (targetActive(s.targets, i - 1) && !setUpTarget(s, d, i, tStart[i - 1])) continue;
        d.number = i;
        d.fd = vnode[i].fd;
        d.buffer = transferBuffer[0];
        d.ramdiskFile = ramdiskBufName[0];
        if (d.mask != -1) s.active |= static_cast<uint32_t>(d.mask);
    }
    if (!targetBitsLeft(s)) return kErrDriveNotDetected;
    if (!s.ddPath && (!transferBuffer[0] || !transferBuffer[1])) return kErrNoBuffers;
    return kOk;
}

// The first block is read here, the next ones by the reader; a failed
// read is retried the same way in every block.
void readFirstBlock(Stream& s) {
    StreamDrive& m = Drive[0];
    StreamDrive& first = readJobs[0];
    first = m;
    first.CurXfrSz = std::min(s.size, Max_Transfer_Block);
    DBG(dbgScsi, "streamItAllTgts: Drive[0].CurXfrSz = %lu\n", ulong(first.CurXfrSz));
    first.xferBytes = std::min(s.rangeBytes, transferBufferBytes);
    first.buffer = slotBuffer(0);
    first.ramdiskFile = slotFile(0);
    first.result = 0;
    if (!s.ddPath) {
        first.result =
            scsiRead10Counted(static_cast<uint32_t>(driveSlot[0].adapter), static_cast<uint32_t>(driveSlot[0].scsiId),
                              first.startLBA, static_cast<uint32_t>(first.CurXfrSz & 0xFFFF), first.buffer,
                              &first.gotBytes);
    } else {
        first.result = readBlockDd(&first);
    }
    if (first.result) std::printf("Master read Failed (returned %d)\n", first.result);
    m.startLBA += first.CurXfrSz;
    m.multiBlkStartOffset += first.xferBytes;
    s.readsSubmitted = 1;
}

// Ends the call with code once every transfer handed over is done.
int32_t endWith(Stream& s, int32_t code) {
    s.flight.landAll(s.depth, false);
    retireAllFailed(s);
    progressInfo.endTime = getSeconds();
    return code;
}

// Hands the block in the slot to target j's writer, cut at the target's
// own end, and moves the target on; it leaves the stream at its end.
// False when the writer could not be created.
bool handToTarget(Stream& s, int slot, int j) {
    const StreamDrive& r = readJobs[slot];
    StreamDrive& t = Drive[j];
    uint64_t sectorsLeft = t.endLBA > t.startLBA ? t.endLBA - t.startLBA : 0;
    t.CurXfrSz = std::min(r.CurXfrSz, sectorsLeft);
    uint64_t bytesLeft = t.multiBlkEndOffset > t.multiBlkStartOffset ? t.multiBlkEndOffset - t.multiBlkStartOffset : 0;
    t.xferBytes = std::min(roundUpToSector(&s.targets->tgtDrives[j - 1], r.xferBytes), bytesLeft);
    t.buffer = r.buffer;
    t.ramdiskFile = r.ramdiskFile;
    if (s.ddPath ? t.xferBytes != 0 : t.CurXfrSz != 0) {
        WriteJob& w = writeJobs[slot][j];
        w.record = t;
        w.record.result = 0;
        w.body = s.ddPath ? targetWriteDdThread : targetWriteThread;
        w.failed = &targetFailed[j];
        uint64_t ticket = submitTo(j, writeJob, &w);
        if (!ticket) {
            std::perror("pthread_create");
            DBG(dbgScsi, "write pthread_create Failed for (j=%d) Target %d\n", j - 1, j);
            return false;
        }
        s.flight.ticket[slot][j] = ticket;
    }
    t.startLBA += t.CurXfrSz;
    t.multiBlkStartOffset += t.xferBytes;
    if (targetAtEnd(s, t)) {
        DBG(dbgScsi, "Target %d Done. Retiring...\n", j);
        leaveStream(s, j);
    }
    return true;
}

// The block in the slot goes to every target still streaming. 0 or 126.
int32_t handBlockToTargets(Stream& s, int slot) {
    const StreamDrive& r = readJobs[slot];
    retireFailed(s);
    s.flight.used[slot] = true;
    s.flight.sectors[slot] = s.ddPath ? r.xferBytes / s.masterBps : r.CurXfrSz;
    for (int j = 1; j < kMaxDrives && j <= s.lastTarget; ++j)
        if (Drive[j].mask != -1 && !handToTarget(s, slot, j)) return kErrThreadNotCreated;
    s.sectorsCopied += s.flight.sectors[slot];
    return kOk;
}

// One cycle of block b: its read settled, the block handed to the
// targets, the reads after it started, the keys and progress. 0 while the
// stream goes on; kStreamEnds once the range or the last target is done
// or START was pressed; else the code that ends the call.
constexpr int32_t kStreamEnds = -1;

int32_t streamBlock(Stream& s, uint64_t block) {
    const int slot = static_cast<int>(block % static_cast<uint64_t>(s.depth));
    if (int32_t rc = settleRead(s, slot); rc != kOk) return rc;
    if (int32_t rc = handBlockToTargets(s, slot); rc != kOk) return rc;

    // The stream ends with the range or with the last target.
    bool last = s.sectorsCopied >= s.size || !targetBitsLeft(s);
    if (!last && topUpReads(s, block) != kOk) return s.rc;
    last = last || s.readsSubmitted <= block + 1;
    if (last)
        DBG(dbgScsi, "No more reads: Drive[0].multiBlkStartOffset = %lu, Drive[0].multiBlkEndOffset = %lu\n",
            ulong(Drive[0].multiBlkStartOffset), ulong(Drive[0].multiBlkEndOffset));

    // Keys and progress, once every 8 MiB and after the last block.
    if (block % kKeyEveryBlocks == 0 || last) {
        s.abort = readCopyKeys();
        updateProgress(1);
    }
    return last || s.abort ? kStreamEnds : kOk;
}

// After the last cycle: what each thread is moving now is finished (after
// START nothing after it), the failed targets marked, and the result.
int32_t finishStream(Stream& s) {
    s.flight.landAll(s.depth, s.abort);
    retireAllFailed(s);
    if (!s.abort) {
        DBG(dbgScsi, "Done with the reads !!!\n");
        DBG(dbgScsi, "sectorsCopied = %ld\n", static_cast<long>(s.sectorsCopied));
    }
    progressInfo.endTime = getSeconds();
    if (s.abort) {
        DBG(dbgScsi, "\nStreaming UNSUCCESSFULLY completed !!!\n");
        DBG(dbgScsi, "Result is: Aborted by User...\n");
        return kErrAborted;
    }
    DBG(dbgScsi, "Streaming Successfully completed !!!\n\n");
    return kOk;
}

// Mirror's timing lines on the console.
void printMirrorTiming(uint64_t size) {
    uint64_t elapsed = progressInfo.endTime - progressInfo.startTime;
    std::printf("Total elapsed time = %4lu:%02lu Minutes\n", ulong(elapsed / 60), ulong(elapsed % 60));
    std::printf("Average Speed = %6.0lf MB/min\n", static_cast<double>(averageMibPerMinute(size, elapsed)));
}

// The body every transfer thread shares: the record's result reset, the
// transfer, and a failure kept in the record and told on the console.
template <typename Transfer>
void* runTransfer(void* arg, bool writer, Transfer transfer) {
    auto* d = static_cast<StreamDrive*>(arg);
    if (!d) {
        std::printf("Entered thread with NULL arg !!!\n");
        return nullptr;
    }
    d->result = 0;
    if (int32_t rc = transfer(*d); rc != 0) {
        d->result = rc;
        if (writer) std::printf("Write to Target %d Failed (returned %d)\n", d->number, rc);
        else std::printf("read Failed (returned %d)\n", rc);
    }
    return nullptr;
}

// One target's flush, in the record its thread owns until it is done.
struct FlushJob {
    int fd = -1;
    int error = 0;        // 0, or the errno of the failed flush
    uint64_t ticket = 0;  // 0: run at once
};
FlushJob flushJobs[kMaxDrives];

void* flushBody(void* arg) {
    auto* f = static_cast<FlushJob*>(arg);
    f->error = plat::fsync(f->fd) == 0 ? 0 : (errno ? errno : EIO);
    return nullptr;
}

}  // namespace

bool startTargetFlush(int k) {
    if (k < 1 || k >= kMaxDrives) return false;
    FlushJob& f = flushJobs[k];
    f = FlushJob{};
    f.fd = vnode[k].fd;
    f.ticket = transferThread(k).submit(flushBody, &f, &writeThreadId[k - 1]);
    if (f.ticket) return true;
    flushBody(&f);
    return false;
}

int finishTargetFlush(int k) {
    if (k < 1 || k >= kMaxDrives) return EINVAL;
    FlushJob& f = flushJobs[k];
    if (f.ticket) transferThread(k).waitFor(f.ticket);
    f.ticket = 0;
    return f.error;
}

bool startTransfer(int slot, void* (*body)(void*), StreamDrive* record) {
    if (slot < 0 || slot >= kMaxDrives) return false;
    return submitTo(slot, body, record) != 0;
}

void finishTransfer(int slot) {
    if (slot >= 0 && slot < kMaxDrives) transferThread(slot).finish();
}

uint64_t averageMibPerMinute(uint64_t sectors, uint64_t seconds) {
    return ((sectors / std::max<uint64_t>(seconds, 1)) * 15) / 512;
}

bool readCopyKeys() {
    int key = readKey();
    if (key == kKeyUp) statusPage = static_cast<uint8_t>((statusPage + 2) % 3);
    else if (key == kKeyDown) statusPage = static_cast<uint8_t>((statusPage + 1) % 3);
    return key == kKeyStart;
}

void* masterReadThread(void* arg) {
    return runTransfer(arg, false, [](StreamDrive& d) {
        d.gotBytes = 0;
        return scsiRead10Counted(0, 0, d.startLBA, static_cast<uint32_t>(d.CurXfrSz & 0xFFFF), d.buffer, &d.gotBytes);
    });
}

void* masterReadDdThread(void* arg) {
    return runTransfer(arg, false, [](StreamDrive& d) { return readBlockDd(&d); });
}

void* targetWriteThread(void* arg) {
    return runTransfer(arg, true, [](StreamDrive& d) {
        return scsiWrite10Fd(d.fd, d.startLBA, static_cast<uint32_t>(d.CurXfrSz & 0xFFFF), d.buffer);
    });
}

void* targetWriteDdThread(void* arg) {
    return runTransfer(arg, true, [](StreamDrive& d) {
        if (d.xferBytes == 0 || d.bytesPerSector == 0) return kOk;
        return scsiWrite_dd(0, static_cast<uint32_t>(d.number), d.multiBlkStartOffset / d.bytesPerSector,
                            d.xferBytes / d.bytesPerSector, d.ramdiskFile, static_cast<int32_t>(d.bytesPerSector));
    });
}

int32_t streamItAllTgts(int32_t /*masterNumber*/, DriveArray* targets, uint64_t mStart, const uint64_t* tStart,
                        uint64_t size) {
    DBG(dbgScsi, "streamItAllTgts: In\n");
    DBG(dbgScsi, "Tstart %ld %ld %ld %ld %ld size: %ld\n", static_cast<long>(tStart[0]),
        static_cast<long>(tStart[1]), static_cast<long>(tStart[2]), static_cast<long>(tStart[3]),
        static_cast<long>(tStart[4]), static_cast<long>(size));
    DBG(dbgScsi, "streamItAllTgts: Max_Transfer_Block = %lu\n", ulong(Max_Transfer_Block));

    // A target whose record already holds a failure is not streamed to.
    dropFailedTargets(targets);
    localMask = targets->tgtMask;
    setLEDs(0);
    // The path and the block are chosen by the drives taking part: a bay
    // outside the operation, or a target that left it, has no say.
    transferBufferBytes = getStreamChunk(&master, targets);
    if (numDrives < 1) return kErrDriveNotDetected;
    const bool ddPath = sectorsAll512(targets) == 0;
    const uint64_t masterBps = getSectorSize(&master);
    if (masterBps == 0) return kErrDriveNotDetected;
    Stream s(targets, ddPath, mStart, size, masterBps);
    if (int32_t rc = setUpRecords(s, tStart); rc != kOk) return rc;

    Max_Transfer_Block = std::min(kStreamBlockSectors, size);
    DBG(dbgScsi, "num_targets = %d : Max_Transfer_Block = %ld\n", s.activeTargets,
        static_cast<long>(Max_Transfer_Block));
    progressInfo.startTime = getSeconds();
    for (auto& f : targetFailed) f.store(false);
    for (auto& t : readTicket) t = 0;
    s.lastTarget = std::min(numTargets, kMaxDrives - 1);

    readFirstBlock(s);
    if (topUpReads(s, 0) != kOk) return endWith(s, s.rc);
    for (uint64_t block = 0;; ++block) {
        int32_t rc = streamBlock(s, block);
        if (rc == kStreamEnds) break;
        if (rc != kOk) return endWith(s, rc);
    }
    const int32_t rc = finishStream(s);
    if (rc == kOk) DBG(dbgScsi, "Done: Mstart %ld size: %ld\n", static_cast<long>(mStart), static_cast<long>(size));
    if (RixSet.CloneMode == cmMIRROR) printMirrorTiming(size);
    DBG(dbgScsi, "streamItAllTgts: Out\n");
    return rc;
}

}  // namespace quendral
