// The monotonic clock that deadlines and intervals are measured on: wall
// clock changes do not move it.
#pragma once

// Milliseconds of the monotonic clock.
long long monotonic_ms();

// Minutes of a clock day, for the schedule and the timetables read against
// the local clock.
constexpr int kMinutesPerDay = 24 * 60;
