#include "libcommon/qx_errors.h"

#include <cerrno>

namespace {
thread_local int t_last_error = 0;
}

int qx_get_last_error() { return t_last_error; }

void qx_set_last_error(int code) { t_last_error = code; }

int qx_save_last_error()
{
    t_last_error = errno;
    return t_last_error;
}
