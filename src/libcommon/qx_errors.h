// Result codes of the procedural library and the thread's last system error.
#pragma once

enum qx_result {
    QX_OK = 0,
    QX_ERR_FAILED = -1,
    QX_ERR_CERT = -2,
    QX_ERR_GENERAL = -3,
    QX_ERR_NO_ENTRY = -4,
    QX_ERR_EXISTS = -5,
    QX_ERR_TABLE_FULL = -6,
    QX_ERR_PERMISSION = -7,
    QX_ERR_INVALID = -8,
    QX_ERR_NO_MEMORY = -9,
    QX_ERR_LAST = -10,
};

// The thread's last system error (an errno value). The procedural layer stores
// it at every failing system call, before anything else can change errno.
int qx_get_last_error();
void qx_set_last_error(int code);
// Stores the current errno as the last error and returns it.
int qx_save_last_error();
