/*
 * Limits glibc malloc to one arena, and trims freed pages on request.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace quillet::platform {

void UseOneHeap() {
  ::mallopt(M_ARENA_MAX, 1);
}

void ReturnFreedMemory() {
  ::malloc_trim(0);
}

}  // namespace quillet::platform
