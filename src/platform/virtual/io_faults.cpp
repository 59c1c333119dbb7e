/*
 * Turns fault descriptions into fault records, and carries out reads, writes and flushes on host
 * descriptors with those faults applied. The fault list, the hit counters and the trace share one
 * mutex; it is held while a transfer is matched against the faults and again while the transfer is
 * recorded, but not during the wait or the system call between them. A matching fault either takes
 * the place of the system call or shortens it. errno is put back last, so the caller sees the
 * value that belongs to the result.
 */
#include "platform/virtual/io_faults.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace quendral::virt {

namespace {

// The first character must be a digit, because strtoll itself would also take leading blanks and a
// sign. errno is cleared beforehand, since strtoll tells of an overflow through it. On failure
// *out keeps its old value.
bool wholeNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

bool parseIoFault(const std::string& text, IoFault& out, std::string& err) {
    std::vector<std::string> parts;
    for (size_t pos = 0;;) {
        size_t comma = text.find(',', pos);
        parts.push_back(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    err.clear();
    // A flush has no range, so two parts are enough for it; a read or write needs three. This test
    // also guards the use of parts[1] and parts[2] below.
    const bool flush = parts.size() >= 2 && parts[1] == "flush";
    if (parts.size() < (flush ? 2u : 3u)) {
        err = "a fault is PATH,read|write,OFFSET+LENGTH[,short][,inside][,times=N][,errno=N][,hold=MS] or "
              "PATH,flush[,times=N][,errno=N][,hold=MS]";
        return false;
    }
    IoFault f;
    f.path = parts[0];
    if (f.path.empty() || f.path[0] != '/') err = "the path must be absolute: " + f.path;
    if (parts[1] == "read") f.op = IoOp::Read;
    else if (parts[1] == "write") f.op = IoOp::Write;
    else if (flush) f.op = IoOp::Flush;
    else if (err.empty()) err = "the transfer is read, write or flush: " + parts[1];
    int64_t v = 0;
    if (flush) {
        f.offset = 0;
        f.length = IoFault::kToEnd;
    } else {
        const std::string& range = parts[2];
        const size_t plus = range.find('+');
        if (plus == std::string::npos || !wholeNumber(range.substr(0, plus), 0, INT64_MAX, &f.offset)) {
            if (err.empty()) err = "the range is OFFSET+LENGTH in bytes: " + range;
        } else if (range.substr(plus + 1) == "end") {
            f.length = IoFault::kToEnd;
        } else if (!wholeNumber(range.substr(plus + 1), 1, INT64_MAX, &f.length)) {
            if (err.empty()) err = "the length is a number of bytes above 0, or end: " + range;
        }
    }
    // Options start after the range, or right after the word flush. The loop does not run once err
    // is set, so the first problem found is the one reported.
    for (size_t k = flush ? 2 : 3; k < parts.size() && err.empty(); ++k) {
        const std::string& o = parts[k];
        if (o == "short" && !flush) f.shortTransfer = true;
        else if (o == "inside" && !flush) f.startingInside = true;
        else if (o == "times=always") f.times = -1;
        else if (o.rfind("times=", 0) == 0 && wholeNumber(o.substr(6), 1, 1000000000, &v)) f.times = static_cast<int>(v);
        else if (o.rfind("errno=", 0) == 0 && wholeNumber(o.substr(6), 1, 4095, &v)) f.error = static_cast<int>(v);
        else if (o.rfind("hold=", 0) == 0 && wholeNumber(o.substr(5), 1, 60000, &v)) f.holdMs = static_cast<int>(v);
        else err = "unknown fault option: " + o;
    }
    if (!err.empty()) {
        err = "bad fault '" + text + "': " + err;
        return false;
    }
    // out is written only here, so a refused text leaves the caller's fault as it was.
    out = f;
    return true;
}

// faults_ and hits_ grow and are cleared together, so one index names the same fault in both. An
// index returned here holds until clear().
size_t IoFaults::add(const IoFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
    hits_.push_back(0);
    return faults_.size() - 1;
}

void IoFaults::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    hits_.clear();
    trace_.clear();
}

int IoFaults::hits(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < hits_.size() ? hits_[index] : 0;
}

void IoFaults::setTracing(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    tracing_ = on;
}

std::vector<IoRecord> IoFaults::trace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
}

std::vector<IoRecord> IoFaults::trace(const std::string& path, IoOp op) const {
    std::vector<IoRecord> out;
    // trace() takes the lock and returns a copy. Taking the lock here as well would deadlock, as
    // the mutex is not recursive.
    for (const auto& r : trace())
        if (r.path == path && r.op == op) out.push_back(r);
    return out;
}

ssize_t IoFaults::transfer(int fd, const std::string& path, IoOp op, void* buf, size_t count) {
    // A descriptor that cannot seek gives -1 here; the loop below is then skipped and no fault
    // applies.
    const int64_t pos = ::lseek(fd, 0, SEEK_CUR);
    size_t allowed = count;
    int failWith = 0;
    int holdMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < faults_.size() && pos >= 0 && count > 0; ++i) {
            const IoFault& f = faults_[i];
            if (f.path != path || f.op != op || (f.times >= 0 && hits_[i] >= f.times)) continue;
            const int64_t end = pos + static_cast<int64_t>(count);
            // Adding offset and length could overflow for a range that runs to the end, so such a
            // range is capped at kToEnd instead.
            const int64_t faultEnd = f.length >= IoFault::kToEnd - f.offset ? IoFault::kToEnd : f.offset + f.length;
            // Both ranges leave out their end: 512 bytes at 4096 miss a fault at 4608 but hit one
            // at 4607.
            if (end <= f.offset || pos >= faultEnd) continue;
            if (f.startingInside && pos < f.offset) continue;
            ++hits_[i];
            holdMs = std::max(holdMs, f.holdMs);
            if (f.shortTransfer) {
                // With 512 bytes asked for at 1000 and a fault at 1200, 200 bytes may move. The
                // loop goes on, so a later fault can cut this further or fail the transfer
                // outright.
                size_t before = f.offset > pos ? static_cast<size_t>(f.offset - pos) : 0;
                if (before < allowed) allowed = before;
            } else {
                failWith = f.error;
                break;
            }
        }
    }
    // Held outside the lock: the other descriptors' transfers go on.
    if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    ssize_t result;
    if (failWith) {
        result = -1;
    } else if (allowed == 0) {
        result = 0;
    } else {
        result = op == IoOp::Read ? ::read(fd, buf, allowed) : ::write(fd, buf, allowed);
    }
    // Recording may allocate and so change errno; it is saved before and restored after.
    const int savedErrno = failWith ? failWith : errno;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int first = result > 0 ? static_cast<const uint8_t*>(buf)[0] : -1;
        if (tracing_) trace_.push_back({path, op, pos, count, result, first});
    }
    errno = savedErrno;
    return result;
}

int IoFaults::flush(int fd, const std::string& path) {
    int failWith = 0;
    int holdMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < faults_.size(); ++i) {
            const IoFault& f = faults_[i];
            if (f.path != path || f.op != IoOp::Flush || (f.times >= 0 && hits_[i] >= f.times)) continue;
            ++hits_[i];
            // The first matching flush fault decides alone; later ones keep their hits for later
            // flushes.
            failWith = f.error;
            holdMs = f.holdMs;
            break;
        }
    }
    if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    const int result = failWith ? -1 : ::fsync(fd);
    const int savedErrno = failWith ? failWith : errno;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tracing_) trace_.push_back({path, IoOp::Flush, -1, 0, result, -1});
    }
    errno = savedErrno;
    return result;
}

}  // namespace quendral::virt
