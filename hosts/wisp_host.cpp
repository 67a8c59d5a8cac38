// The wisp agent's host. Its user interface is another program; the entry it
// registers has nothing to show and returns at once, after which the process
// lives as long as the agent's role does.
#include "liblutav/liblukova.h"

namespace {
void ui_entry() {}
}  // namespace

int main(int argc, char** argv) {
    SetUIInvoke(ui_entry);
    return liblukova_main(argc, argv);
}
