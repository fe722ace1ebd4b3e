// What a simulated world leaves in the file system when the process ends at once: the private
// PCI tree, removed by the termination signals whose disposition the program left at the
// default. The program never sees the difference: it dies of the same signal, and the door's
// sigaction reports and applies what the program asked for.
#pragma once

#include <signal.h>

#include <string>

namespace sim {

// From now on a termination signal the program does not handle removes `root` before the process
// dies of it.
void keep_private_tree(const std::string& root);
// The tree is gone (or is no longer this world's): signals act as the program set them.
void forget_private_tree();
// The door's sigaction on the simulated machine.
int program_sigaction(int sig, const struct sigaction* act, struct sigaction* old);

}  // namespace sim
