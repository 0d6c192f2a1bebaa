#include <cstdio>
int main() {
    std::printf("[vocari-engine] v1.0.0 starting\n");
    return 0;
}
