// The progress sink: what the copies, the erase and the operation driver
// report to while they run. They fill the progress record and hand it over
// as they go, and hand over the summary when the operation ends; the
// screens install what is shown for each (the progress screen and the
// result box). With nothing installed a report shows nothing.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

struct ProgressSink {
    // Shows the record; returns the number of the screen it shows.
    uint8_t (*progress)(ProgressInfo* info);
    // Shows the end of an operation (result 0 success, 1 aborted, 2
    // failure, text its summary); returns the number of the next screen.
    uint8_t (*complete)(int32_t result, const char* text);
};

// Installs what the reports show; a null member shows nothing.
void setProgressSink(const ProgressSink& sink);

// The reports: 0 when nothing is installed.
uint8_t reportProgress(ProgressInfo* info);
uint8_t reportOperationEnd(int32_t result, const char* text);

}  // namespace quendral
