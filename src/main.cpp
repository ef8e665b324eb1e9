/*
 * Hands the command line to setupQORV3::main, whose result becomes the exit status.
 */
#include "setupQORV3.hpp"

int main(int argc, char** argv) {
    return setupQORV3::main(argc, argv);
}
