// A version's hash list ("hashes.json") from the update host. Every path it lets through is a
// file inside the application folder, as the restart helper, which moves the files into place
// and checks each path again on its own, must agree: otherwise a downloaded update could never
// be applied.

#include "fuzz_qt.h"

#include <update_check.h>
#include <updater/update_apply.h>

using namespace tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    UpdateLimits limits;
    limits.files = 64;
    limits.fileBytes = 1 << 20;
    limits.totalBytes = 4 << 20;
    QString error;
    const auto files = parseHashList(fuzz::bytesOf(fuzz::textOf(data, size)), limits, &error);
    fuzz::check(files.has_value() == error.isEmpty(), "a refused list says why, an accepted one does not");
    if (!files)
        return 0;
    fuzz::check(files->size() <= limits.files, "no more files than allowed");
    qint64 total = 0;
    for (const FileDigest& file : *files) {
        fuzz::check(isSafeRelativePath(file.path), "a listed path is inside the application folder");
        fuzz::check(updater::isSafeRelativePath(file.path.toStdString()),
                    "the restart helper takes every path the list lets through");
        fuzz::check(file.length >= 0 && file.length <= limits.fileBytes, "a file's length is within the limit");
        total += file.length;
    }
    fuzz::check(total <= limits.totalBytes, "the files' total is within the limit");
    // Against an installation that has every file with another digest: all of them change.
    QList<FileDigest> installed = *files;
    for (FileDigest& file : installed)
        file.hash.chop(1);
    fuzz::check(changedFiles(*files, installed).size() == files->size(), "a changed digest is a changed file");
    fuzz::check(changedFiles(*files, *files).isEmpty(), "the same files are no change");
    return 0;
}
