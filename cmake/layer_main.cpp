// The program that links one layer whole, to prove it needs nothing above it.
int main() { return 0; }
