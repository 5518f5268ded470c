// Removal of a Windows test directory with everything below it. A link or
// junction met on the way is removed itself, never what it names: a test
// that planted one must not empty a directory outside its own.
#ifndef LARKSPINDLE_TESTS_WIN_REMOVE_TREE_H
#define LARKSPINDLE_TESTS_WIN_REMOVE_TREE_H

#include <windows.h>

#include <string>

// dir: a wide path, in the long form for paths beyond the old limit.
inline void win_remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = d.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring p = dir + L"\\" + name;
            SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            if ((d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                win_remove_tree(p);
            } else if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(p.c_str());
            } else {
                DeleteFileW(p.c_str());
            }
        } while (FindNextFileW(h, &d));
        FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
}

#endif
