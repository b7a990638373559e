/*
 * Hands the command line to run_app and returns its result as the exit status.
 */
#include "shell/application.h"

int main(int argc, char** argv) { return kestrovia::shell::run_app(argc, argv); }
