#pragma once
#include <string>

// Replaces the file at path with text in one step: the text is written to path + ".tmp"
// beside it, with the old file's permissions (0644 for a new file), synced to the disk and
// renamed over the old file, and the folder's entry is synced too. A crash leaves either the
// old file or the new one, never a part of either. A path that is a symbolic link is
// replaced where the link points. Throws std::system_error naming the call and the file; the
// old file is then as it was.
void ReplaceFile(const std::string &path, const std::string &text);
