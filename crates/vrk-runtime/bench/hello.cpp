// The start-up baseline: a static program that writes one line and ends.
#include <unistd.h>

int main() { return write(1, "hello, world\n", 13) == 13 ? 0 : 1; }
