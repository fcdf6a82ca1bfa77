// Stands for a test program that cannot run on this host: says why, and exits with the status
// that ctest counts as skipped.
#include <cstdio>

int main() {
    std::printf("skipped: %s\n", KPA_SKIPPED_BECAUSE);
    return 77;
}
