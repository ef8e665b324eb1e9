// The new files of a save beside the file they stand for: nameless where the system allows
// it, otherwise at temporary names of our own form, which a later save removes once stale; and
// the one temporary name at a time that an ending signal removes.
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "safe_file_internal.hpp"

namespace safe_file {

namespace {

// What marks a temporary name as ours: the program's own name, which no other program's temporary
// names carry (Python's tempfile, mkstemp and the like put only random letters and digits between
// the prefix and the suffix they are given), so that a clean-up never takes another program's
// file. Then the random part: so many of these characters.
constexpr std::string_view kNameTag = "setupQORV3-";
constexpr std::string_view kNameDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kNameRandom = 8;
constexpr std::string_view kNameSuffix = ".tmp";

// A name that no other file in the folder has yet; the caller creates it exclusively and
// retries.
std::string temporaryName(const std::string& folder, const std::string& base) {
    static std::mt19937_64 random{std::random_device{}()};
    std::string name = folder + kSeparators[0] + "." + base + "." + std::string(kNameTag);
    for (std::size_t i = 0; i < kNameRandom; ++i) {
        name += kNameDigits[random() % kNameDigits.size()];
    }
    return name + std::string(kNameSuffix);
}

// Whether `name` is one that temporaryName gives, for the file whose prefix is ".<base>.".
bool isTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kNameTag.size() + kNameRandom + kNameSuffix.size() ||
        !name.starts_with(prefix) || !name.substr(prefix.size()).starts_with(kNameTag) ||
        !name.ends_with(kNameSuffix)) {
        return false;
    }
    const std::string_view random = name.substr(prefix.size() + kNameTag.size(), kNameRandom);
    return random.find_first_not_of(kNameDigits) == std::string_view::npos;
}

// A temporary of ours untouched for so long is no save's at work: a save writes its new file
// through and renames it within moments, and one that waits on a slow disk still does within
// this.
constexpr auto kStaleAfter = std::chrono::minutes(10);

// The one temporary name that an ending signal removes: the system notes one at a time, so a
// second one made while the first is pending would be left behind by a kill, and a name
// forgotten that is not the pending one would leave that one unremoved.
std::string pendingTemporary;

void requireNonePending(const std::string& name) {
    if (!pendingTemporary.empty()) {
        throw std::logic_error("A temporary name is pending already: '" + pendingTemporary +
                               "', then '" + name + "'");
    }
}

// Call with the endings blocked.
void notePending(const File& folder, const std::string& name) {
    pendingTemporary = name;
    calls.removeAtEnding(folder.get(), name);
}

void requirePendingOrNone(const std::string& name) {
    if (!pendingTemporary.empty() && pendingTemporary != name) {
        throw std::logic_error("Not the pending temporary name: '" + name + "', but '" +
                               pendingTemporary + "'");
    }
}

// Call with the endings blocked.
void forgetPending(const File& folder) {
    if (!pendingTemporary.empty()) {
        pendingTemporary.clear();
        calls.removeAtEnding(folder.get(), {});
    }
}

}  // namespace

Error createTemporary(const File& folder, const std::string& name, unsigned mode, File& file) {
    requireNonePending(name);
    const EndingSignalsBlocked blocked;
    const Error error =
        retried([&] { return calls.createTemporary(folder.get(), name, mode, file.handle()); });
    if (error == 0) {
        notePending(folder, name);
    }
    return error;
}

namespace {

Error nameTemporary(const File& file, const File& folder, const std::string& name) {
    requireNonePending(name);
    const EndingSignalsBlocked blocked;
    const Error error =
        retried([&] { return calls.nameTemporary(file.get(), folder.get(), name); });
    if (error == 0) {
        notePending(folder, name);
    }
    return error;
}

}  // namespace

Error removeTemporary(const File& folder, const std::string& name) {
    requirePendingOrNone(name);
    const EndingSignalsBlocked blocked;
    const Error error = calls.removeTemporary(folder.get(), name);
    forgetPending(folder);
    return error;
}

void forgetTemporary(const File& folder, const std::string& name) {
    requirePendingOrNone(name);
    const EndingSignalsBlocked blocked;
    forgetPending(folder);
}

NewFile::NewFile(const File& folder, const std::string& target, unsigned mode,
                 const std::string& path)
    : folder_(folder), folderPath_(folderOf(target)), base_(baseOf(target)) {
    // It will need a temporary name before it takes its place.
    std::size_t longest = 0;
    if (calls.longestName(folder.get(), longest) == 0 && longest > 0 &&
        temporaryName("", base_).size() - 1 > longest) {
        return;
    }
    const Error error =
        retried([&] { return calls.createNameless(folder.get(), mode, file_.handle()); });
    if (error == 0 || among(error, codes.noNewFile) || among(error, codes.noSpace)) {
        return;
    }
    if (!among(error, codes.noNameless)) {
        failWith(error, step::createNameless, path);
    }
    for (int tries = 0; tries < kTemporaryTries; ++tries) {
        const std::string name = temporaryName(folderPath_, base_);
        const Error error = createTemporary(folder, name, mode, file_);
        if (error == 0) {
            name_ = name;
            return;
        }
        if (among(error, codes.noNewFile) || among(error, codes.noSpace)) {
            return;
        }
        if (error != codes.exists) {
            failWith(error, step::createTemporary, path);
        }
    }
}

NewFile::~NewFile() {
    file_.close();
    if (!name_.empty()) {
        removeTemporary(folder_, name_);
    }
}

void NewFile::write(const Rewrite::Content& content, const std::string& path) {
    std::size_t written = 0;
    content([this, &written, &path](std::string_view piece) {
        if (written + piece.size() > kMaxSize) {
            failTooLargeToSave(path);
        }
        std::size_t done = 0;
        writeAt(file_, piece, written, path, done);
        written += done;
    });
    sync(file_, path);
}

const std::string& NewFile::name(const std::string& path) {
    for (int tries = 0; name_.empty() && tries < kTemporaryTries; ++tries) {
        const std::string name = temporaryName(folderPath_, base_);
        const Error error = nameTemporary(file_, folder_, name);
        if (error == 0) {
            name_ = name;
        } else if (error != codes.exists) {
            failWith(error, step::nameTemporary, path);
        }
    }
    if (name_.empty()) {
        failWith(codes.exists, step::nameTemporary, path);
    }
    return name_;
}

void NewFile::close(const std::string& path) {
    checked(step::keepTemporary, path, [&] { return calls.keepTemporary(file_.get()); });
    file_.closeChecked(path);
}

Error NewFile::publishNew(const std::string& target, const std::string& path) {
    checked(step::keepTemporary, path, [&] { return calls.keepTemporary(file_.get()); });
    const Error error =
        retried([&] { return calls.publishNew(file_.handle(), folder_.get(), name_, target); });
    if (error == 0 && !name_.empty()) {
        removeTemporary(folder_, std::exchange(name_, {}));
    }
    return error;
}

// Removes the temporaries that saves of the file killed between the naming and the rename left
// beside it: names of the exact form this program gives them, regular files of the file's
// owner, never the file itself, untouched for kStaleAfter. The caller holds the file's lock,
// which every save holds while it has a temporary; but a save that locked the file which the path
// led to before another save replaced it holds another file's lock, and its new file is young.
void removeStaleTemporaries(const File& folder, const std::string& target, const Status& status) {
    const std::int64_t staleBefore =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            (std::chrono::system_clock::now() - kStaleAfter).time_since_epoch())
            .count();
    std::vector<std::string> names;
    if (retried([&] { return calls.listFolder(folder.get(), folderOf(target), names); }) != 0) {
        return;
    }
    std::string prefix = ".";
    prefix += baseOf(target);
    prefix += '.';
    for (const std::string& name : names) {
        if (!isTemporaryName(name, prefix)) {
            continue;
        }
        const std::string stale = folderOf(target) + kSeparators[0] + name;
        Status found;
        if (retried([&] { return calls.statusIn(folder.get(), stale, found); }) == 0 &&
            found.type == Status::Type::Regular && found.owner == status.owner &&
            !sameFile(found, status) && found.modified < staleBefore) {
            removeTemporary(folder, stale);
        }
    }
}

}  // namespace safe_file
