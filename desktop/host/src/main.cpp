#include "lib/startup.h"

int main() { return ovisk::host::run(); }
