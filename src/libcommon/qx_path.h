// The process-wide path tree: the application's home tree in the user's local
// data, its installed location, the platform's special folders, temporary
// files and the path text functions. Every function that fills a buffer takes
// its size, returns 0 on success and -1 on failure, and leaves the buffer
// empty when the result does not fit.
#pragma once

#include <cstddef>

// The separator that stands wherever a path is joined or split.
#define QX_PATH_SEP '/'
#define QX_PATH_SEP_STR "/"
#define QX_PATH_MAX 4096  // a path is at most QX_PATH_MAX - 1 characters

enum qx_path_mode {
    QX_PATH_MODE_UNSET = 1,
    QX_PATH_MODE_PREDEPLOYED = 2,  // the installed location must exist
    QX_PATH_MODE_WISP = 3,         // the wisp agent
};

// Set-up, from the start-up thread before other threads use the tree.
int qx_path_init(const char* app_name, int mode);
int qx_path_set_location(int mode);
int qx_path_set_home_path(const char* name);
int path_tree_init(const char* root);
int create_path(const char* folder);

// Queries on the tree.
int qx_path_get_mode();
bool qx_path_is_wisp_agent();
bool qx_is_quixen_app();
int qx_path_get_base_dir(char* buffer, size_t size);
int qx_path_get_bin_dir(char* buffer, size_t size);
int qx_path_get_lib_dir(char* buffer, size_t size);
int qx_path_get_l10n_dir(char* buffer, size_t size);
int qx_path_get_bin_file(const char* name, char* buffer, size_t size);
int qx_path_get_lib_file(const char* name, char* buffer, size_t size);
int qx_path_get_home_dir(char* buffer, size_t size);
int qx_path_get_log_dir(char* buffer, size_t size);
int qx_path_get_log_file(const char* name, char* buffer, size_t size);
int qx_path_get_location_dir(char* buffer, size_t size);
int qx_path_in_location(const char* path);

// System folders.
int qx_path_to_home(char* buffer, size_t size);
int qx_path_get_appdata(char* buffer, size_t size);
int qx_path_get_common_appdata(char* buffer, size_t size);
int qx_path_get_program_files(char* buffer, size_t size);
int qx_path_get_temp_dir(char* buffer, size_t size);
int qx_path_get_wisp_agent_dir(char* buffer, size_t size);
int qx_path_get_temp_file(char* buffer, size_t size);

// Path text.
int qx_path_join(char* destination, size_t size, const char* folder, const char* file);
int qx_path_dirname(const char* path, char* buffer, size_t size);
int qx_path_get_file(const char* path, char* buffer, size_t size);
int qx_path_get_current_dir(char* buffer, size_t size);
int qx_path_set_current_dir(const char* path);
int qx_path_is_absolute(const char* path);
