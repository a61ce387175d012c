/*
 * Tunes the allocator first, then returns whatever the app's run yields.
 */
#include "app/run.h"
#include "util/allocator.h"

int main(int argc, char** argv) {
    vt::util::tune_allocator();
    return vt::run(argc, argv);
}
