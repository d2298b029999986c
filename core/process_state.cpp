#include "core/process_state.h"

std::atomic<unsigned long> ClientIsDownloading{0};
