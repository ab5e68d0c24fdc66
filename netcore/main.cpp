/*
 * Hands the command line, without the program name, to engineMain.
 */
#include "netcore/engine.h"

int main(int argc, char** argv) { return velor::netcore::engineMain(std::vector<std::string>(argv + 1, argv + argc)); }
