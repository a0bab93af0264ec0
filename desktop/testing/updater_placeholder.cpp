// Stands in for the update helper program until it is part of the build: refuses every attempt.
int main() { return 1; }
