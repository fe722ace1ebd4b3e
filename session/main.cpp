/*
 * Hands the whole run to run_session and exits with the status it returns.
 */
#include "session/session.h"

int main(int argc, char** argv) { return run_session(argc, argv); }
