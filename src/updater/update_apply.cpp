/*
 * Swaps the downloaded files of an update into the application folder and undoes the swap when the
 * new version does not prove that it runs. parseArguments turns the command line into
 * ApplyOptions, and applyUpdate hands them to a Run, whose go() waits for the app to end, checks
 * the whole list, moves the files and starts the new version. m_moves records the files touched,
 * and rollBack works from that record. Replaced files wait in the backup folder, which therefore
 * has to last until startNew has returned.
 */
#include "updater/update_apply.h"

#include "platform/process_control.h"

#include <fstream>
#include <system_error>
#include <thread>

namespace tessaly::updater {

namespace fs = std::filesystem;

namespace {

const char* const updateFolder = "update";

// Goes through u8string so that the bytes are read as UTF-8; a path built from a plain narrow
// string would use the ANSI code page on Windows.
fs::path fromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

// Appends the parts one by one: "a/b.txt" gives "a", then "b.txt". Appending an absolute part
// would replace what came before it, so the text has to pass isSafeRelativePath first.
fs::path relative(const std::string& path) {
    fs::path out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        out /= fromUtf8(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Does not follow links, so a link to a regular file gives false, as do a missing path and a
// failed query.
bool isRegularFile(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Every folder from `root` down to the parent of `root / rel` is a real folder or missing:
// a link on the way could lead a move outside the application folder.
bool staysInside(const fs::path& root, const fs::path& rel) {
    fs::path at = root;
    const fs::path parent = rel.parent_path();
    for (const fs::path& part : parent) {
        at /= part;
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(at, ec).type();
        // Nothing can exist below a missing folder, and moveIn creates the missing ones itself.
        if (type == fs::file_type::not_found) {
            return true;
        }
        if (type != fs::file_type::directory) {
            return false;
        }
    }
    return true;
}

// How far one file got, so that rollBack undoes just that: hadOriginal without placed means the
// old file was set aside but the new one did not arrive; placed without hadOriginal means a file
// the old version did not have.
struct Move {
    fs::path rel;
    bool hadOriginal = false;
    bool placed = false;
};

class Run {
public:
    Run(const ApplyOptions& options, const std::function<void(const std::string&)>& log)
        : m_options(options), m_log(log), m_update(options.appDir / updateFolder),
          m_files(m_update / "files"), m_backup(m_update / "backup") {}

    Outcome go() {
        m_log("waiting for the app (process " + std::to_string(m_options.waitPid) + ") to end");
        if (!platform::waitForProcessExit(m_options.waitPid, m_options.exitWait)) {
            m_log("the app (process " + std::to_string(m_options.waitPid) + ") did not end; nothing changed");
            return Outcome::NothingApplied;
        }
        std::vector<std::string> paths;
        // The whole list is checked before the first move, so a bad entry at its end still leaves
        // the application folder as it was.
        if (!readList(&paths)) {
            return Outcome::NothingApplied;
        }
        if (!moveIn(paths)) {
            rollBack();
            startOld();
            return Outcome::RolledBack;
        }
        m_log("moved " + std::to_string(m_moves.size()) + " files into place");
        if (!startNew()) {
            rollBack();
            startOld();
            return Outcome::RolledBack;
        }
        std::error_code ec;
        // The backup goes only now that the new version has confirmed. A failed clean-up is
        // ignored, because the update itself has succeeded.
        fs::remove_all(m_update, ec);
        return Outcome::Updated;
    }

private:
    bool readList(std::vector<std::string>* paths) {
        std::ifstream list(m_update / "ready.txt", std::ios::binary);
        if (!list) {
            m_log("no downloaded update is waiting");
            return false;
        }
        std::string line;
        while (std::getline(list, line)) {
            if (line.empty()) {
                continue;
            }
            // The order matters: relative() may only see text that isSafeRelativePath has
            // accepted. The list is read in binary, so a line ending in a carriage return is
            // refused as a control character.
            if (!isSafeRelativePath(line) || !isRegularFile(m_files / relative(line)) ||
                !staysInside(m_options.appDir, relative(line))) {
                m_log("refusing the update: an unusable path in the list");
                return false;
            }
            paths->push_back(line);
        }
        return true;
    }

    bool moveIn(const std::vector<std::string>& paths) {
        for (const std::string& path : paths) {
            Move move{relative(path)};
            const fs::path target = m_options.appDir / move.rel;
            std::error_code ec;
            const fs::file_type type = fs::symlink_status(target, ec).type();
            // A missing target is a file new in this version and a regular one gets replaced; a
            // folder, a link or a failed query stops the update.
            if (type != fs::file_type::not_found && type != fs::file_type::regular) {
                m_log("cannot replace " + path + ": not a plain file");
                return false;
            }
            if (type == fs::file_type::regular) {
                fs::create_directories((m_backup / move.rel).parent_path(), ec);
                // This rename also reports a backup folder that could not be created: it then
                // fails and sets `ec` anew.
                fs::rename(target, m_backup / move.rel, ec);
                if (ec) {
                    m_log("cannot set " + path + " aside: " + ec.message());
                    return false;
                }
                move.hadOriginal = true;
            }
            // Recorded before the second rename: if that one fails, rollBack still finds
            // hadOriginal set and puts the old file back.
            m_moves.push_back(move);
            fs::create_directories(target.parent_path(), ec);
            fs::rename(m_files / move.rel, target, ec);
            if (ec) {
                m_log("cannot move " + path + " into place: " + ec.message());
                return false;
            }
            m_moves.back().placed = true;
        }
        return true;
    }

    void rollBack() {
        // Undoes the latest move first. The new file is removed before the old one returns to the
        // same name.
        for (auto it = m_moves.rbegin(); it != m_moves.rend(); ++it) {
            const fs::path target = m_options.appDir / it->rel;
            std::error_code ec;
            if (it->placed) {
                fs::remove(target, ec);
            }
            if (it->hadOriginal) {
                fs::rename(m_backup / it->rel, target, ec);
                if (ec) {
                    m_log("cannot put back " + it->rel.generic_string() + ": " + ec.message());
                }
            }
        }
        m_log("the previous version's files are back");
        std::error_code ec;
        fs::remove_all(m_update, ec);
    }

    bool startNew() {
        const fs::path confirmation = m_update / confirmFile;
        std::error_code ec;
        // A confirmation left from an earlier attempt would otherwise pass for this one's.
        fs::remove(confirmation, ec);
        auto child = platform::startProgram(m_options.appDir / relative(m_options.exe), {confirmFlag},
                                            m_options.appDir);
        if (!child) {
            m_log("the new version could not be started");
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + m_options.startWait;
        for (;;) {
            // Looked at before and after the process state: a version may confirm and end at once.
            const bool running = platform::isRunning(*child);
            // The file's existence is the confirmation; the version in it is only logged.
            if (isRegularFile(confirmation)) {
                std::ifstream in(confirmation, std::ios::binary);
                std::string version;
                std::getline(in, version);
                m_log("the new version started (process " + std::to_string(child->pid) +
                      ") and reports version " + version);
                platform::releaseProgram(*child);
                return true;
            }
            if (!running) {
                m_log("the new version ended before it confirmed its start");
                return false;
            }
            // Tested last, so even a wait of zero looks once for the confirmation. The program is
            // ended before rollBack touches the files it runs from.
            if (std::chrono::steady_clock::now() >= deadline) {
                platform::killProgram(*child);
                m_log("the new version did not confirm its start in time");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Starts without confirmFlag and waits for no confirmation; a failure is logged and go() still
    // returns RolledBack.
    void startOld() {
        auto child = platform::startProgram(m_options.appDir / relative(m_options.exe), {}, m_options.appDir);
        if (!child) {
            m_log("the previous version could not be started");
            return;
        }
        m_log("started the previous version (process " + std::to_string(child->pid) + ")");
        platform::releaseProgram(*child);
    }

    const ApplyOptions& m_options;
    const std::function<void(const std::string&)>& m_log;
    // Must stay declared before m_files and m_backup, which are initialised from it.
    fs::path m_update;
    fs::path m_files;
    fs::path m_backup;
    std::vector<Move> m_moves;
};

// Takes digits only, so no sign or space. Eighteen digits always fit into 64 bits, so stoll cannot
// throw.
bool parseNumber(const std::string& text, std::int64_t* value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *value = std::stoll(text);
    return true;
}

} // namespace

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 1024) {
        return false;
    }
    for (const char c : path) {
        // Unsigned, so that the bytes of UTF-8 letters are not negative and taken for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ':' || c == '\\' || c == '*' || c == '?' || c == '"' || c == '<' ||
            c == '>' || c == '|') {
            return false;
        }
    }
    std::size_t start = 0;
    bool first = true;
    // `<=` gives a trailing slash its empty last segment: "a/" yields "a", then "", and is
    // refused, like "/a" and "a//b".
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string segment = path.substr(start, end - start);
        // Windows drops trailing dots and spaces, so "..." would name the parent there too.
        while (!segment.empty() && (segment.back() == '.' || segment.back() == ' ')) {
            segment.pop_back();
        }
        if (segment.empty()) {
            return false;
        }
        // Only the first segment can name the update folder, so "data/update" passes. Case is
        // ignored, since "Update" is the same folder on a case-insensitive file system.
        if (first) {
            std::string lower = segment;
            for (char& c : lower) {
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            if (lower == updateFolder) {
                return false;
            }
            first = false;
        }
        start = end + 1;
    }
    return true;
}

std::optional<ApplyOptions> parseArguments(const std::vector<std::string>& arguments, std::string* error) {
    ApplyOptions options;
    bool havePid = false;
    // Arguments come in pairs, and a repeated name overwrites the earlier value. A malformed
    // number matches no branch and ends in the last one.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        if (i + 1 >= arguments.size()) {
            *error = arguments[i] + " needs a value";
            return std::nullopt;
        }
        const std::string& name = arguments[i];
        const std::string& value = arguments[i + 1];
        std::int64_t number = 0;
        if (name == "--app-dir") {
            options.appDir = fromUtf8(value);
        } else if (name == "--wait-pid" && parseNumber(value, &number)) {
            options.waitPid = number;
            havePid = true;
        } else if (name == "--exe") {
            options.exe = value;
        } else if (name == "--start-timeout" && parseNumber(value, &number)) {
            options.startWait = std::chrono::milliseconds(number);
        } else {
            *error = "unknown or bad argument: " + name;
            return std::nullopt;
        }
    }
    // havePid is separate from the number because 0 is also the default of waitPid.
    if (options.appDir.empty() || !options.appDir.is_absolute() || !havePid) {
        *error = "--app-dir (absolute) and --wait-pid are required";
        return std::nullopt;
    }
    // Also makes --exe required, since its empty default is refused.
    if (!isSafeRelativePath(options.exe)) {
        *error = "--exe must name a file inside the application folder";
        return std::nullopt;
    }
    return options;
}

Outcome applyUpdate(const ApplyOptions& options, const std::function<void(const std::string&)>& log) {
    // Run keeps references to both arguments; they outlive this temporary.
    return Run(options, log).go();
}

} // namespace tessaly::updater
