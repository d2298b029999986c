// The mirror's lock, "vestrel.lock" in the state directory: a daemon's
// pass and a --once run hold it while they work, so that two of them never
// change one mirror at once. The system lets it go when its holder dies,
// however it dies, so a kill leaves no stale lock behind; the process id
// written in it only names the holder in a message.
#pragma once

enum class LockTry {
  kTaken,   // this process holds it now
  kHeld,    // another process holds it; *holder names it (0: unknown)
  kFailed,  // the file could not be opened or locked; errno says why
};

// Tries once, without waiting, to take the lock in dir.
LockTry state_lock_try(const char* dir, long* holder);

// Lets the lock go; nothing when it is not held.
void state_lock_release();

// The lock file's path as the last try composed it.
const char* state_lock_path();
