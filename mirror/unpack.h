// Unpacking of an update index that the upstream serves as a RAR archive.
#pragma once

// A file that does not begin with "Rar!" is left as it is (0). An archive
// is renamed to temppath/$tempf$, every entry is extracted to
// temppath/{stored name}, and the work file is deleted (0). Anything else
// is logged and gives 1. An entry whose name is absolute, empty or climbs
// out with "..", is refused before anything is written for it. The
// archive library runs in a child process, so an archive that crashes or
// hangs it fails only this call.
int unrarifneeded(const char* path);

// The stored name of an entry may be written below temppath as it is.
bool rar_entry_name_safe(const char* name);
