// The planted credential in an input. A target whose input reaches the
// log as text (a LAN request, an index's names) skips an input that holds
// it: the log then shows what the input said, not what the daemon leaked.
#pragma once

#include <cstddef>
#include <cstdint>

// The input holds the planted password, "user:password" or its Base64 form.
bool input_holds_credential(const uint8_t* data, size_t size);
