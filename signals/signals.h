// The guard that keeps a flash from being cut short by a terminating signal. A leaf of its own:
// both roads raise it at the moment a half-written flash part becomes the price of stopping.
#pragma once

// From here to the end of the process the terminating signals cannot stop it.
void ignore_interrupt_signals();
