// The daemon executable: everything lives in libqibrane-rt.
#include "server/qibrane.h"

int main(int argc, char** argv) { return Qibrane::instance()->main(argc, argv); }
