// Files and directories of the procedural library: descriptors, queries,
// changes, CRC-32 and MD5 of files, hex text, and directory walks.
//
// Paths are UTF-8 text of at most QX_PATH_MAX - 1 bytes; a null, empty or
// longer path fails. Results are 0 for success and "yes", -1 for failure and
// "no", unless said otherwise. Files are opened close-on-exec, and every file
// this layer writes or creates is opened without following a link at its last
// component. Walks that descend (copy, recursive removal, the sub-directory
// search) never follow a link: a link is removed or copied as itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define QX_PATH_MAX 4096

// Attribute bits of qx_file_info, as the Windows attributes they stand for.
enum : uint32_t {
    QX_FILE_ATTRIBUTE_READONLY = 0x1,
    QX_FILE_ATTRIBUTE_DIRECTORY = 0x10,
    QX_FILE_ATTRIBUTE_NORMAL = 0x80,
    QX_FILE_ATTRIBUTE_REPARSE_POINT = 0x400,
};

// A file's identity and facts: volume = device, file index = inode number.
struct qx_file_info {
    uint32_t attributes;
    int64_t creation_time;  // seconds since 1970 (birth time, else change time)
    int64_t access_time;
    int64_t write_time;
    uint64_t volume_serial;
    uint32_t index_high;
    uint32_t index_low;
    uint64_t size;
    uint32_t link_count;
};

// A directory walk, usually on the caller's stack. The entries are read when
// the walk starts and listed as a Windows volume lists them: "." and ".."
// first, then by name without regard to case.
struct qx_dir {
    char path[QX_PATH_MAX];
    char name[QX_PATH_MAX];  // the current entry
    void* find;              // walk state, owned by the walk
};

// --- Whole files that settings come from -----------------------------------

enum qx_read_result {
    QX_READ_OK = 0,
    QX_READ_MISSING,      // nothing at the path
    QX_READ_LINK,         // a link at its name
    QX_READ_NOT_REGULAR,  // a FIFO, device, socket or folder
    QX_READ_NOT_OURS,     // another account may have written it
    QX_READ_TOO_LARGE,
    QX_READ_UNOPENED,     // it could not be opened (no right to, ...)
    QX_READ_FAILED,       // it could not be read whole
};

// The bytes of a regular file of at most max_size bytes into out. The file is
// opened without waiting, so that a FIFO or a device put at the path is
// refused instead of keeping the reader waiting, and without following a link
// at its name (unless follow_link: for the system's own files, which may be
// links). With only_ours it must also be owned by root or by this account
// and writable by no one else. out is left as it was unless QX_READ_OK.
qx_read_result qx_file_read_regular(const char* path, size_t max_size, bool only_ours, std::string& out,
                                    bool follow_link = false);
// A few words for a log line on the result.
const char* qx_read_result_text(qx_read_result result);

// --- Descriptors and plain queries ---------------------------------------

// open(2) flags and permission bits; O_CLOEXEC is always added, and O_NOFOLLOW
// when the flags write or create. A descriptor, or -1.
int qx_file_open(const char* path, int flags, int mode);
// Bytes transferred (short only at end of file), or -1.
int qx_file_read(int fd, void* buffer, uint32_t count);
int qx_file_write(int fd, const void* buffer, uint32_t count);
int qx_file_close(int fd);

int qx_file_exists(const char* path);
// Size in bytes, low 32 bits; 0 when it cannot be queried.
uint32_t qx_file_get_size(const char* path);
// Seconds since 1970; -1 on failure. The creation time is the birth time
// where the file system keeps one, else the inode change time.
int64_t qx_file_get_mtime(const char* path);
int64_t qx_file_get_ctime(const char* path);
// Fills the record for a file or directory (a link is followed).
int qx_file_get_info(const char* path, qx_file_info* info);
// 0 when volume and file index are equal.
int qx_file_inodes_match(const qx_file_info* a, const qx_file_info* b);
// 0 when the path itself is a symbolic link.
int qx_file_is_reparse_point(const char* path);
// Read-only is the owner's write bit clear; clearing sets it, keeping the rest.
int qx_file_is_readonly(const char* path);
int qx_file_clear_readonly(const char* path);
// The fixed file version of a Windows (PE) file's version resource as
// "%u.%u.%u.%u"; -1 when the file has none or the text does not fit.
int qx_file_get_version(const char* path, char* buffer, size_t size);

// --- Changing files ------------------------------------------------------

int qx_file_delete(const char* path);
int qx_file_remove(const char* path);
// Moves the file, atomically replacing any file at the new path.
int qx_file_rename(const char* old_path, const char* new_path);
// -1 when attempts or delay is below 1.
int qx_file_rename_with_tries(const char* old_path, const char* new_path, int attempts,
                              int delay_ms);
// Byte copy; the destination is truncated, or created with the source's
// permission bits. -1 on any open, read or write error, and when source and
// destination are the same file.
int qx_file_copy(const char* source, const char* destination);
// Lets every account read the file; only its owner may write it (0644).
int qx_file_set_everyone_acl(const char* path);

// --- Checksums and hex ---------------------------------------------------

// CRC-32 (reflected, 0xEDB88320, pre- and post-inverted: zlib's) continued
// over the bytes; a null buffer or a count of 0 gives the previous value.
uint32_t qx_crc32_update(uint32_t previous, const void* bytes, size_t count);
// From 0; -1 for a null buffer or result, or a count of 0.
int qx_crc32_buffer(const void* bytes, size_t count, uint32_t* result);
// -1 when the file cannot be opened or read.
int qx_file_crc32(const char* path, uint32_t* result);
// The 16-byte MD5 digest of the file; -1 when size is below 16 or the file
// cannot be opened or read.
int qx_file_md5(const char* path, unsigned char* buffer, size_t size);
// 32 lower-case hex characters and a terminator; -1 when size is below 33.
int qx_file_md5_hex(const char* path, char* buffer, size_t size);

// Upper-case hex, two characters per byte, then a terminator. *room counts the
// characters only: the terminator goes after them, so the buffer needs
// *room + 1 bytes. With a null output, *room becomes 2 * count. -1 when
// *room is below 2 * count.
int qx_hex_encode(const unsigned char* bytes, uint32_t count, char* output, uint32_t* room);
// "%02x" per byte with the separator between bytes, in a new text the caller
// frees with free(); null on failure.
char* qx_hex_encode_sep(const unsigned char* bytes, uint32_t count, const char* separator);
// The same with the bytes taken from last to first.
char* qx_hex_encode_sep_reversed(const unsigned char* bytes, uint32_t count,
                                 const char* separator);

// --- Directories ---------------------------------------------------------

// Starts a walk and stores the first entry's name; -1 when the directory
// cannot be listed (nothing then stays allocated).
int qx_directory_open(const char* path, qx_dir* dir);
// Next entry; -1 when there is none.
int qx_directory_read(qx_dir* dir);
// Ends the walk; harmless on a walk that has ended.
void qx_directory_close(qx_dir* dir);
// 0 when the current entry is a directory; a link, even to a directory, is not
// one, so a walk that descends by this test never leaves the tree.
int qx_directory_entry_is_dir(const qx_dir* dir);
// 0 when the current entry is a symbolic link.
int qx_directory_entry_is_reparse_point(const qx_dir* dir);

int qx_directory_exists(const char* path);
// One directory, mode 0755; its parent must exist.
int qx_directory_create(const char* path);
// Every missing directory of the path.
int qx_directory_create_recursive(const char* path);
int qx_directory_remove(const char* path);
int qx_directory_rename(const char* old_path, const char* new_path);
// Recursive copy: directories and files, links recreated as links; special
// files are skipped. -1 when any file or folder of the tree fails to copy.
int qx_directory_copy(const char* source, const char* destination);
// Recursive removal; -1 when the path is itself a link (nothing is removed)
// or the tree cannot be removed.
int qx_directory_remove_recursive(const char* path);
// 0 when the path is a directory found under the directory within the depth,
// searching at most max_dirs sub-directories per folder.
int qx_directory_is_sub_dir(const char* path, const char* directory, int max_depth,
                            int max_dirs);
// The search behind qx_directory_is_sub_dir.
int qx_directory_do_dirs_match(const qx_file_info* sought, const char* directory, int depth,
                               int max_depth, int max_dirs);
