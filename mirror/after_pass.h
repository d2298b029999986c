// What follows a channel's pass once its files and index are in place:
// pruning, then the onchange hook, so that the hook sees the final tree.
#pragma once

// installed: the new index replaced stored_index (the text the mirror
// held before the pass); both texts are read only then.
void after_channel_pass(const char* channel, bool installed, const char* stored_index,
                        const char* index);
