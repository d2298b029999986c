// What the load asks of its directories before any of them need exist:
// whether two lie on one file system, and whether one lies inside
// another. A directory that is not there yet is judged by its nearest
// existing parent, where it will be made.
#pragma once

// True only when both can be examined and lie on different file systems.
bool on_different_file_systems(const char* a, const char* b);

// True when inner is outer or lies below it. Both are resolved as far as
// they exist (links followed), so that neither a link nor a relative form
// hides it; letter case counts only where the file system heeds it.
bool path_inside(const char* inner, const char* outer);
