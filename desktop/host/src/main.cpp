/*
 * Hands control to run, whose return value becomes the exit code.
 */
#include "app/startup.h"

int main() { return ovisk::host::run(); }
