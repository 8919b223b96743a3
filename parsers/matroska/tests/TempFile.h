/*
 * Creates the folder and file, writes the bytes through one descriptor and then opens a second,
 * read-only one that Fd() hands out at offset 0. If the folder or the file cannot be made,
 * construction stops early and Fd() stays -1.
 */
#pragma once
// A file with given bytes in a private temporary folder, open for reading; removed with the object.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace ebmltest {

class TempFile {
public:
    explicit TempFile(const std::vector<uint8_t>& bytes)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kinoport-ebml-XXXXXX").string();
        // mkdtemp fills in the X's in place, hence the writable string.
        if (!mkdtemp(pattern.data()))
            return;
        mFolder = pattern;
        mPath = mFolder + "/file.mkv";
        const int out = open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0)
            return;
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop resumes at done.
        while (done < bytes.size()) {
            const ssize_t n = write(out, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(out);
        mFd = open(mPath.c_str(), O_RDONLY);
    }
    ~TempFile()
    {
        if (mFd >= 0)
            close(mFd);
        if (!mFolder.empty()) {
            // With an error_code, remove_all reports filesystem errors without throwing from the
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(mFolder, ignored);
        }
    }
    // A copy would close the descriptor twice.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Fd() const { return mFd; }
    const std::string& Path() const { return mPath; }
    const std::string& Folder() const { return mFolder; }

private:
    std::string mFolder;
    std::string mPath;
    int mFd = -1;
};

}  // namespace ebmltest
