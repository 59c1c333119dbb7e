// SCSI driver: transport, commands, drive bring-up and the ready wait.
#pragma once

#include "drive/bringup.h"
#include "drive/commands.h"
#include "drive/ready.h"
#include "drive/transport.h"
