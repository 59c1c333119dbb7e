#include "platform/virtual/io_faults.h"

#include <unistd.h>

namespace quendral::virt {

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
    for (const auto& r : trace())
        if (r.path == path && r.op == op) out.push_back(r);
    return out;
}

ssize_t IoFaults::transfer(int fd, const std::string& path, IoOp op, void* buf, size_t count) {
    const int64_t pos = ::lseek(fd, 0, SEEK_CUR);
    size_t allowed = count;
    int failWith = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < faults_.size() && pos >= 0 && count > 0; ++i) {
            const IoFault& f = faults_[i];
            if (f.path != path || f.op != op || (f.times >= 0 && hits_[i] >= f.times)) continue;
            const int64_t end = pos + static_cast<int64_t>(count);
            const int64_t faultEnd = f.length >= IoFault::kToEnd - f.offset ? IoFault::kToEnd : f.offset + f.length;
            if (end <= f.offset || pos >= faultEnd) continue;
            if (f.startingInside && pos < f.offset) continue;
            ++hits_[i];
            if (f.shortTransfer) {
                size_t before = f.offset > pos ? static_cast<size_t>(f.offset - pos) : 0;
                if (before < allowed) allowed = before;
            } else {
                failWith = f.error;
                break;
            }
        }
    }
    ssize_t result;
    if (failWith) {
        result = -1;
    } else if (allowed == 0) {
        result = 0;
    } else {
        result = op == IoOp::Read ? ::read(fd, buf, allowed) : ::write(fd, buf, allowed);
    }
    const int savedErrno = failWith ? failWith : errno;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int first = result > 0 ? static_cast<const uint8_t*>(buf)[0] : -1;
        if (tracing_) trace_.push_back({path, op, pos, count, result, first});
    }
    errno = savedErrno;
    return result;
}

}  // namespace quendral::virt
