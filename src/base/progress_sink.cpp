#include "base/progress_sink.h"

namespace quendral {

namespace {

// Constant-initialised, so that an installation made while the program's
// statics are set up is never overwritten.
constinit ProgressSink installed{nullptr, nullptr};

}  // namespace

void setProgressSink(const ProgressSink& sink) { installed = sink; }

uint8_t reportProgress(ProgressInfo* info) { return installed.progress ? installed.progress(info) : 0; }

uint8_t reportOperationEnd(int32_t result, const char* text) {
    return installed.complete ? installed.complete(result, text) : 0;
}

}  // namespace quendral
