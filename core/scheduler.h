// The update scheduler's pieces: the clock test, the two waits and the
// walk over the channels of the updates setting.
#pragma once

#include "core/config.h"

// 1 when the local clock's hour and minute equal a used schedule slot.
int is_update_time();

// Polls every 250 ms until a scheduled minute; false when a stop came first.
bool wait_for_update_time();

// Polls every 1 s while the scheduled minute lasts; false when a stop came.
bool wait_for_minute_end();

// Runs sync_channel for each name of the updates list between frame lines.
void run_channel_pass();
