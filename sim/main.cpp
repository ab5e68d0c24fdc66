/*
 * Hands the executed path and the arguments to macsimMain, allowing for an empty argv.
 */
#include <string>
#include <vector>

#include "sim/macsim.h"

int main(int argc, char** argv) {
    return velor::sim::macsimMain(velor::sim::executedPath(argc > 0 ? argv[0] : nullptr),
                                  std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
