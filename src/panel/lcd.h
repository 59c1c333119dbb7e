// The LCD controller driver and the contrast potentiometer.
#pragma once

namespace quendral {

void initLcdController();
void contrastDown();
void contrastUp();

}  // namespace quendral
