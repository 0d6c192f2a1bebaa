// The program that owns the test programs' precompiled header; it does nothing.
int main() { return 0; }
