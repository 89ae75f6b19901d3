// The floor of any process on this machine: a static program that only exits. Timed
// against cat and against the hook with no application, it tells the machine's cost of
// starting a process apart from the hook's own.
int main(void) { return 0; }
