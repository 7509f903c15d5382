/*
 * Passes the arguments on to run_main, whose result becomes the exit status.
 */
#include "app/main.h"

int main(int argc, char** argv) { return tolvane::app::run_main(argc, argv); }
