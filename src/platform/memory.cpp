#include "platform/memory.h"

#include <malloc.h>

namespace quillet::platform {

void UseOneHeap() {
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace quillet::platform
