/*
 * Process entry point of the window; the result of run() becomes the exit status.
 */
#include "VeskWindow/window.h"

int main(int argc, char** argv) { return vesk::window::run(argc, argv); }
