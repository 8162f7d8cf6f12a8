/*
 * Process entry point that passes its arguments unchanged to the session host's start-up.
 */
#include "VeskSessionHost/SessionHostApplication.h"

int main(int argc, char** argv) { vesk::SessionHostApplication::main(argc, argv); }
