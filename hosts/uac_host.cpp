// The host executable: the library's entry does everything.
#include "liblutav/liblukova.h"

int main(int argc, char** argv) { return liblukova_main(argc, argv); }
