#include "engine/base/heap_return.h"

#include <malloc.h>

void returnFreeHeapToSystem() noexcept { malloc_trim(0); }
