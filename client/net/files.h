// Private files and folders, one implementation per platform (files_linux.cpp, files_windows.cpp).
// Failures give an errno value (text with std::strerror).
#pragma once

#include <string>
#include <string_view>

namespace tervik::net {

// Creates or truncates path for writing, readable by its owner only, never through a symbolic
// link: a descriptor, or -1 with errno set.
int CreatePrivateFile(const std::string& path);
// A folder only its owner can enter: 0 or an errno value.
int MakePrivateDir(const std::string& path);
// All of data (retrying short writes): 0 or an errno value.
int WriteAll(int fd, std::string_view data);
// Flushes the file to the disk: 0 or an errno value.
int SyncFile(int fd);
// Renames from to to, replacing to; works while from is open (a log being rotated).
bool RenameReplacing(const std::string& from, const std::string& to);

}  // namespace tervik::net
