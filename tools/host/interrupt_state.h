// interrupt_state.h - the Ctrl-C state the platform files share: each platform learns
// of the first Ctrl-C in its own way, then raises it here. Only platform/ includes this.
#pragma once

namespace kelpo {

// Stores the hook that CatchInterrupt was given.
void SetInterruptHook(void (*hook)());
// Records the first Ctrl-C (its signal number) and wakes PauseUnlessInterrupted.
void RaiseInterrupt(int signalNumber);
// Calls the hook, if any; on the thread that learnt of the Ctrl-C.
void RunInterruptHook();

}  // namespace kelpo
