// How the process's threads share the C heap.
#pragma once

namespace quillet::platform {

// Every thread allocates from one heap. The connection thread parses each stanza into a
// tree that the main thread uses and frees; with a heap per thread the main thread reuses
// those freed blocks for what it keeps (contacts, presences), so a few of its blocks hold
// every page of the connection thread's heap: a big account's login left megabytes of freed
// parse trees resident that way. Call first thing in main(), before any thread starts.
void UseOneHeap();

// Hands the heap's free pages back to the system, as after a burst of traffic whose parse
// trees are gone: freed memory otherwise stays resident until it is reused.
void ReturnFreedMemory();

}  // namespace quillet::platform
