// The appliance's program: the entry on the appliance's own backend.
#include "entry/entry.h"

int main(int argc, char** argv) { return quendral::quendralMain(argc, argv); }
