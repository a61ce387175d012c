#include "app/run.h"

int main(int argc, char** argv) { return vt::run(argc, argv); }
