/*
 * Passes the process arguments to the shell client's Main; if that returns, the exit status is 0.
 */
#include "internal/shellclient/run.h"

int main(int argc, char** argv) { quarn::shellclient::Main(argc, argv); }
