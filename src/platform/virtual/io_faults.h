// Planned faults and a trace of the reads and writes on the unit's
// descriptors, for tests of what the program does when a drive fails.
//
// A fault names the unit path a descriptor was opened with, the kind of
// transfer and a byte range. A read or write that overlaps the range is
// hit: it either fails at once (nothing moved, errno set), or it moves only
// the bytes before the range and returns that short count. A flush fault
// has no range: the descriptor's flush fails (errno set) and the data it
// was to put on the disk may not be there. A fault is used up after its
// number of hits, or never. A fault may also hold the transfer it hits for
// a while before that happens, so that the program's other threads go on
// meanwhile.
#pragma once

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quendral::virt {

enum class IoOp { Read, Write, Flush };

struct IoFault {
    std::string path;               // "/dev/sdb"
    IoOp op = IoOp::Read;
    int64_t offset = 0;             // first byte of the faulty range
    int64_t length = 1;             // bytes in it; kToEnd: up to the end
    bool shortTransfer = false;     // move the bytes before the range, then stop
    int error = EIO;                // errno of a failed transfer
    int times = 1;                  // hits before it is used up; negative: every time
    bool startingInside = false;    // hit only transfers that begin in the range
    int holdMs = 0;                 // milliseconds the hit transfer waits first

    static constexpr int64_t kToEnd = INT64_MAX;
};

// A fault from its text: "PATH,OP,OFFSET+LENGTH[,OPTION...]", OP read or
// write, or "PATH,flush[,OPTION...]"; OFFSET and LENGTH in bytes (LENGTH
// "end": up to the end of the drive), the options "short" (the bytes before the range move, then the
// transfer stops), "inside" (only transfers that begin in the range),
// "times=N" (N hits, "always" for every one), "errno=N" and "hold=MS" (the
// hit transfer waits MS milliseconds, at most 60000, before it fails).
// Example: "/dev/sdc,write,45000000+1,times=1". False, with the reason in
// err, when the text is not such a fault.
bool parseIoFault(const std::string& text, IoFault& out, std::string& err);

struct IoRecord {
    std::string path;
    IoOp op;
    int64_t offset;     // file position when the transfer began
    size_t count;       // bytes asked for
    ssize_t result;     // what the call returned
    int firstByte;      // the first byte moved, -1 when none was
};

class IoFaults {
public:
    // Returns the fault's index, for hits().
    size_t add(const IoFault& fault);
    void clear();
    int hits(size_t index) const;

    // Every transfer is recorded while tracing is on.
    void setTracing(bool on);
    std::vector<IoRecord> trace() const;
    std::vector<IoRecord> trace(const std::string& path, IoOp op) const;

    // The transfer itself, on the host descriptor behind a unit path.
    ssize_t transfer(int fd, const std::string& path, IoOp op, void* buf, size_t count);
    // The flush of the host descriptor behind a unit path: fsync's result.
    int flush(int fd, const std::string& path);

private:
    mutable std::mutex mutex_;
    std::vector<IoFault> faults_;
    std::vector<int> hits_;
    bool tracing_ = false;
    std::vector<IoRecord> trace_;
};

}  // namespace quendral::virt
