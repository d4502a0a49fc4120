// tessaly-publish: writes a built application folder as a new version into an updates folder
// (served by tessaly-service --updates): the version's files, its hashes.json, the signature of
// that list when a key is given, and a new item at the end of app-archive.json.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// parse() sends this text to stdout for --help and exits with 0; when it follows an error message
// it goes to stderr through fail(), which exits with 1.
const char* const usage =
    "Usage: tessaly-publish --app DIR --updates DIR --version TEXT --short-version N --base-url URL\n"
    "                       [--note TEXT]... [--typed-note TYPE TEXT]... [--release-notes FILE]\n"
    "                       [--mandatory]\n"
    "                       [--platform linux|windows] [--key PEM] [--app-name NAME]\n"
    "       tessaly-publish --new-key PEM\n"
    "\n"
    "Publishes the application folder --app as version --version (number --short-version) into\n"
    "the updates folder: its files go to PLATFORM/N/ with a hashes.json (paths with \"\\\" separators,\n"
    "Base64 BLAKE2b-512 digests, lengths), and app-archive.json gets a new item whose url is\n"
    "--base-url followed by /apps/tessaly/PLATFORM/N (earlier items stay). The installation's own\n"
    "config.json, its update folder and update.log are not published; a version.json naming the\n"
    "version is added, which the app reports and compares.\n"
    "With --key (an Ed25519 private key in PEM) hashes.json.sig holds the Base64 signature over the\n"
    "exact bytes of hashes.json; apps with updatePublicKey in their config.json require it.\n"
    "--release-notes takes the notes of this version from the release history (packaging/\n"
    "releases.json: a list of {version, shortVersion, date, changes}), the same notes the desktop\n"
    "metadata and the Debian changelog show; --short-version must match the entry's.\n"
    "--new-key writes a new private key (mode 0600) and prints the public key for config.json.\n";

// The settings of one publishing run. An empty text or path and the -1 in shortVersion mean "not
// given", and parse() tests for exactly these values, so a new required option needs a default
// that no valid input can produce.
struct Options {
    fs::path app;
    fs::path updates;
    std::string version;
    long long shortVersion = -1;
    std::string baseUrl;
    // Holds the notes in the order they come on the command line; those from the release history
    // are appended after them.
    Json changes = Json::array();
    bool mandatory = false;
    std::string platform =
#ifdef _WIN32
        "windows";
#else
        "linux";
#endif
    fs::path key;
    fs::path releaseNotes;
    std::string appName = "Tessaly";
};

// Prints the message to stderr and ends the process with status 1. Being [[noreturn]], it lets
// callers go on without an else branch: the code after a check runs only when the check passed.
// std::exit does not unwind the stack, so destructors of local objects do not run.
[[noreturn]] void fail(const std::string& message) {
    std::cerr << "tessaly-publish: " << message << "\n";
    std::exit(1);
}

// EVP_EncodeBlock writes 4 characters for every started group of 3 bytes and then a NUL, which is
// what the extra byte is for. A 64-byte digest gives 4 * ((64 + 2) / 3) = 88 characters in a
// buffer of 89, and the resize drops the NUL again.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Reads in binary mode, so no line ending is translated and the bytes that get hashed are the
// bytes on disk. For an empty file the stream insertion sets an error flag on text, but str()
// still returns the empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes to a ".part" file beside the target and then renames it, so a reader of path meets the
// old content or the new one and not a half-written file. The temporary file lies in the same
// folder, which keeps the rename inside one file system.
void writeFile(const fs::path& path, const std::string& bytes) {
    const fs::path temporary = path.string() + ".part";
    {
        // The inner block closes the stream before the rename; without it the file would be moved
        // while still open.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            fail("cannot write " + temporary.string());
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec)
        fail("cannot write " + path.string() + ": " + ec.message());
}

// Returns the Base64 text of the raw 64-byte digest, 88 characters, not the hexadecimal form that
// command line tools print.
std::string blake2b(const std::string& bytes) {
    std::array<unsigned char, 64> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 || size != 64)
        fail("BLAKE2b-512 is not available");
    return base64(digest.data(), digest.size());
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Loads a private key and hands its ownership to the caller. The null callback leaves OpenSSL's
// default in place, which asks for a passphrase on the terminal when the PEM is encrypted.
Key readKey(const fs::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.string().c_str(), "rb"), &std::fclose);
    if (!file)
        fail("cannot read the key " + path.string());
    Key key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // PEM_read_PrivateKey accepts other key types too, such as RSA, so the type is checked here,
    // before sign() relies on it.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        fail(path.string() + " is not an Ed25519 private key in PEM");
    return key;
}

// Encodes the bare 32 key bytes, without a DER or PEM wrapper, as 44 Base64 characters. size goes
// in as the capacity and comes back as the length written.
std::string publicKeyText(EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size())
        fail("cannot read the public key");
    return base64(raw.data(), raw.size());
}

// Ed25519 hashes internally, so the digest argument stays null and the whole message goes through
// the one-shot EVP_DigestSign; the update and final calls do not work with this key type. The
// 64-byte signature becomes 88 Base64 characters.
std::string sign(EVP_PKEY* key, const std::string& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) != 1)
        fail("signing failed");
    return base64(signature.data(), size);
}

// Creates the file empty, narrows its permissions and only then writes the key, so the secret is
// not in the file while it still has the default mode. An existing file is refused, since
// replacing a key would leave apps that hold its public half unable to accept new signatures.
int newKey(const fs::path& path) {
    if (fs::exists(path))
        fail(path.string() + " exists already; not overwriting a key");
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    if (!key)
        fail("cannot make an Ed25519 key");
    {
        std::ofstream touch(path, std::ios::binary);
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // Opening with "wb" empties the file but keeps its mode. The null cipher makes
    // PEM_write_PrivateKey store the key without a passphrase.
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.string().c_str(), "wb"), &std::fclose);
    if (!file || PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("cannot write " + path.string());
    std::cout << "updatePublicKey: " << publicKeyText(key.get()) << "\n";
    return 0;
}

// Files of the installation that are not part of a version.
bool isPublished(const std::string& relative) {
    // Expects a path relative to the application folder with "/" separators. "update/a/b" has the
    // first part "update" and is left out, while "updates/a" stays in. The file names are compared
    // with the whole path, so "data/config.json" is published although "config.json" is not.
    const std::string first = relative.substr(0, relative.find('/'));
    return relative != "config.json" && relative != "update.log" && relative != "version.json" && first != "update";
}

// Appends the changes that the release history lists for o.version.
void addReleaseNotes(Options& o) {
    const std::string where = o.releaseNotes.string();
    Json history;
    try {
        // readFile() ends the program itself when the file cannot be read, so the catch below
        // deals with malformed JSON alone.
        history = Json::parse(readFile(o.releaseNotes));
    } catch (const Json::exception&) {
        fail(where + " is not valid JSON");
    }
    if (!history.is_array())
        fail(where + " must hold a list of releases");
    for (const Json& release : history) {
        // A missing version reads as null, which is unequal to any text, so such an entry is
        // skipped instead of throwing. The first entry with the right version decides; later ones
        // are not looked at.
        if (!release.is_object() || release.value("version", Json()) != o.version)
            continue;
        // Compares as JSON values: the number 7 matches --short-version 7, the text "7" does not.
        if (release.value("shortVersion", Json()) != o.shortVersion)
            fail(where + " gives " + o.version + " another number than --short-version");
        const Json changes = release.value("changes", Json());
        if (!changes.is_array() || changes.empty())
            fail(where + " lists no changes for " + o.version);
        for (const Json& change : changes) {
            // The message must be text. The type may be missing, null or text, and a missing one
            // is stored as null below, the same as --note does.
            if (!change.is_object() || !change.value("message", Json()).is_string() ||
                !(change.value("type", Json()).is_null() || change.value("type", Json()).is_string()))
                fail(where + ": every change of " + o.version +
                     " needs a text message and a text or null type");
            o.changes.push_back({{"type", change.value("type", Json())}, {"message", change["message"]}});
        }
        return;
    }
    fail(where + " has no release " + o.version);
}

// Turns the command line into checked options, or ends the program with a message. Repeated
// options overwrite the earlier value, except for the notes, which add up.
Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the value of the current option and moves i past it: with i
        // at 0, value() returns args[1] and the loop goes on at 2. The reference a still names the
        // option, so the message shows the right one. A value is taken whatever it looks like,
        // even if it starts with "--".
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                fail(a + " needs a value");
            return args[++i];
        };
        if (a == "--app")
            o.app = value();
        else if (a == "--updates")
            o.updates = value();
        else if (a == "--version")
            o.version = value();
        else if (a == "--short-version") {
            const std::string v = value();
            // At most 15 digits keep std::stoll far from overflow, and digits alone rule out signs
            // and blanks. Leading zeros vanish: "007" becomes 7, and so does the folder name made
            // from it.
            if (v.empty() || v.size() > 15 || v.find_first_not_of("0123456789") != std::string::npos)
                fail("--short-version must be a whole number");
            o.shortVersion = std::stoll(v);
        } else if (a == "--base-url")
            o.baseUrl = value();
        else if (a == "--note")
            o.changes.push_back({{"type", nullptr}, {"message", value()}});
        else if (a == "--typed-note") {
            // Read in a statement of its own, so the type is taken before the message.
            const std::string type = value();
            o.changes.push_back({{"type", type}, {"message", value()}});
        } else if (a == "--release-notes")
            o.releaseNotes = value();
        else if (a == "--mandatory")
            o.mandatory = true;
        else if (a == "--platform") {
            o.platform = value();
            // The platform becomes a folder name and a part of the url, so no other text may get
            // through.
            if (o.platform != "linux" && o.platform != "windows")
                fail("--platform is linux or windows");
        } else if (a == "--key")
            o.key = value();
        else if (a == "--app-name")
            o.appName = value();
        else if (a == "-h" || a == "--help") {
            std::cout << usage;
            std::exit(0);
        } else
            fail("unknown argument " + a + "\n" + usage);
    }
    if (o.app.empty() || o.updates.empty() || o.version.empty() || o.shortVersion < 0 || o.baseUrl.empty())
        fail(std::string("--app, --updates, --version, --short-version and --base-url are required\n") + usage);
    if (!o.baseUrl.starts_with("https://") && !o.baseUrl.starts_with("http://"))
        fail("--base-url must be an http(s) address");
    // The item url is built by appending a path that starts with "/", so a slash left here would
    // be doubled.
    while (o.baseUrl.ends_with('/'))
        o.baseUrl.pop_back();
    // Done after the loop because it needs the version and its number, which may come later on the
    // command line than --release-notes.
    if (!o.releaseNotes.empty())
        addReleaseNotes(o);
    return o;
}

} // namespace

int main(int argc, char** argv) {
    // Recognised just as the sole option with its value; in any other combination parse() reports
    // --new-key as unknown.
    if (argc == 3 && std::string(argv[1]) == "--new-key")
        return newKey(argv[2]);
    const Options o = parse(argc, argv);
    // Key has a function pointer as its deleter and therefore no default constructor, so the
    // optional stands for "no key". It is loaded before anything is written: a bad key file leaves
    // the updates folder as it was.
    std::optional<Key> key;
    if (!o.key.empty())
        key.emplace(readKey(o.key));

    // The url part, with "/" on every platform, whereas target uses the separators of the system.
    // Version number 7 for linux gives linux/7.
    const std::string folderName = o.platform + "/" + std::to_string(o.shortVersion);
    const fs::path target = o.updates / o.platform / std::to_string(o.shortVersion);
    // Any existing folder blocks the number, also one left by a run that stopped halfway, so files
    // of two runs cannot mix.
    if (fs::exists(target))
        fail(target.string() + " exists already: every version gets a number of its own");
    if (!fs::is_directory(o.app))
        fail(o.app.string() + " is not a folder");

    Json hashes = Json::array();
    // Everything is read into memory before the target folder is made. A link or an unreadable
    // file thus stops the run with nothing written, and the walk cannot meet its own output if the
    // updates folder lies inside the application folder.
    std::vector<std::pair<std::string, std::string>> files; // relative path, bytes
    for (auto it = fs::recursive_directory_iterator(o.app); it != fs::recursive_directory_iterator(); ++it) {
        // symlink_status() describes the link itself; status() would follow it and the check below
        // would not notice it. The check comes before isPublished(), so a link in the update
        // folder stops the run as well.
        const fs::file_status status = it->symlink_status();
        const std::string relative = fs::relative(it->path(), o.app).generic_string();
        if (fs::is_symlink(status))
            fail("links cannot be published: " + relative);
        // Folders are skipped here and made again from the file paths below, so an empty folder is
        // not part of a version.
        if (!fs::is_regular_file(status) || !isPublished(relative))
            continue;
        // In hashes.json the backslash separates folders, so a file named "a\b" could not be told
        // from b in the folder a.
        if (relative.find('\\') != std::string::npos)
            fail("a \"\\\" in a file name cannot be published: " + relative);
        files.emplace_back(relative, readFile(it->path()));
    }
    const Json stamp = {{"version", o.version}, {"shortVersion", o.shortVersion}};
    files.emplace_back("version.json", stamp.dump(2) + "\n");

    fs::create_directories(target);
    for (const auto& [relative, bytes] : files) {
        fs::create_directories((target / relative).parent_path());
        writeFile(target / relative, bytes);
        // hashes.json gets "lib\core.so" for the file written as lib/core.so.
        std::string windowsPath = relative;
        for (char& c : windowsPath)
            c = c == '/' ? '\\' : c;
        hashes.push_back({{"path", windowsPath}, {"calculatedHash", blake2b(bytes)}, {"length", bytes.size()}});
    }
    // Kept as one string, because the signature must cover exactly the bytes on disk, final
    // newline included; dumping the list a second time for signing would tie the two together by
    // luck.
    const std::string hashText = hashes.dump(2) + "\n";
    writeFile(target / "hashes.json", hashText);
    if (key)
        writeFile(target / "hashes.json.sig", sign(key->get(), hashText) + "\n");

    const fs::path archivePath = o.updates / "app-archive.json";
    // Used when no archive exists yet. An existing one replaces it whole, so --app-name changes
    // nothing there.
    Json archive = {{"appName", o.appName}, {"description", "Tessaly desktop releases"}, {"items", Json::array()}};
    if (fs::exists(archivePath)) {
        try {
            archive = Json::parse(readFile(archivePath));
        } catch (const Json::exception&) {
            fail(archivePath.string() + " is not valid JSON; not touching it");
        }
        if (!archive.is_object() || !archive.contains("items") || !archive["items"].is_array())
            fail(archivePath.string() + " has no list of items; not touching it");
    }
    // The date is the UTC day, so near midnight it can differ from the local one. Its 10
    // characters and the NUL fit into the 16 bytes.
    const std::time_t now = std::time(nullptr);
    char date[16] = {};
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
    archive["items"].push_back({{"version", o.version},
                                {"shortVersion", o.shortVersion},
                                {"changes", o.changes},
                                {"date", date},
                                {"mandatory", o.mandatory},
                                {"url", o.baseUrl + "/apps/tessaly/" + folderName},
                                {"platform", o.platform}});
    // Written last: the archive names the version once its files, hashes and signature are in
    // place, so an app that reads it does not find an item whose files are still being written.
    writeFile(archivePath, archive.dump(2) + "\n");
    // The count includes the added version.json, but not hashes.json or its signature.
    std::cout << "published " << o.version << " (" << o.shortVersion << ") for " << o.platform << ": "
              << files.size() << " files in " << target.string() << (key ? ", signed" : "") << "\n";
    return 0;
}
