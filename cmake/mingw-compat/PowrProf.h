// The UnRAR source names this header as Windows' own SDK spells it;
// MinGW-w64 ships it in lower case.
#include <powrprof.h>
