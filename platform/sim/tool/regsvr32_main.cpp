// regsvr32 of the simulated machine: registers or unregisters an in-process server library.
#include "platform/win/inproc_server.h"

int main(int argc, char** argv) { return runRegsvr32(argc, argv); }
