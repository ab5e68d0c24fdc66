#include "helper/run.h"

int main(int argc, char** argv) { return velor::runHelper(argc, argv); }
