#include "startup.hpp"

int main(int argc, char** argv) { return qm::runProgram(argc, argv); }
