// Giving memory the agent no longer uses back to the system.
//
// Each listener thread allocates from a malloc arena of its own, and an arena gives back only
// the free memory at its very end; what a large request leaves free in the middle stays
// resident until the arenas are trimmed.
#pragma once

// Hands the free pages of every malloc arena back to the system. One trim runs at a time:
// callers meanwhile return at once, and the running trim goes over the arenas once more for
// them. Safe from any thread.
void ReleaseFreedMemory();
