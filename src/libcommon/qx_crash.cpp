#include "libcommon/qx_crash.h"

#include <string>

#include "libcommon/qx_crash_writer.h"
#include "libcommon/qx_path.h"

int32_t qx_crash_handler_install() {
    // The user's temporary folder is private to the user (0700), so a dump,
    // which holds process memory, is readable by nobody else.
    char folder[QX_PATH_MAX];
    if (qx_path_get_temp_dir(folder, sizeof folder) != 0) folder[0] = '\0';
    return qx_crash_writer_install(folder, LUKOVA_PRODUCT_VERSION) == 0 ? 0 : QX_CRASH_NO_PREVIOUS;
}
