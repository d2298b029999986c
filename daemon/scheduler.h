// The update scheduler's pieces: the two waits for the schedule and the
// walk over the channels of the updates setting.
#pragma once

// Polls every 250 ms until a scheduled minute; false when a stop came first.
bool wait_for_update_time();

// Polls every 1 s while the scheduled minute lasts; false when a stop came.
bool wait_for_minute_end();

// Runs sync_channel for each name of the updates list between frame lines.
void run_channel_pass();
