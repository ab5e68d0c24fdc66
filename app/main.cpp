#include "app/startup.h"

int main(int argc, char** argv) { return VelorApp::main(argc, argv); }
