// Placeholder until the session flow is built.
#include "session/session.h"

int run_session(int, char**) { return 0; }
