// kestrin: the console installer (see kestrin.h).
#include "installer/kestrin.h"

int main(int argc, char** argv) { return orva::installer::KestrinMain(argc, argv); }
