/*
 * Ties a uniquely named directory under the system's temporary path to an object's lifetime.
 */
#pragma once
// A fresh directory per test, removed afterwards.

#include <filesystem>
#include <string>

#include <stdlib.h>

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fy-calattr-test-XXXXXX").string();
        // mkdtemp fills in the six X's in place, hence the writable string.
        path = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};
