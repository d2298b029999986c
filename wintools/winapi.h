// The one place that picks the Windows API: the real one on Windows, the
// stand-in elsewhere, so that the tools build and run unchanged on both.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "standin/windows_standin.h"
#endif
