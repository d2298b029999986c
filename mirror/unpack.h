// Unpacking of an update index that the upstream serves as a RAR archive.
#pragma once

// A file that does not begin with "Rar!" is left as it is (0). An archive
// is renamed to temppath/$tempf$, its entry stored under the download's own
// name (for the index: update_ver) is extracted to that name in temppath,
// and the work file is deleted (0, also when there is no such entry).
// Nothing else of an archive is written: other entries are passed over,
// and an index entry that declares more than an index may hold is refused
// before extraction. Anything else is logged with its reason and gives 1.
// The archive library runs in a child process, so an archive that crashes
// or hangs it fails only this call, and so does a stop request.
int unrarifneeded(const char* path);

// The stored name of an entry may be written below temppath as it is.
bool rar_entry_name_safe(const char* name);
